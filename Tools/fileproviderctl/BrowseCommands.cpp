#include "Tools/fileproviderctl/BrowseCommands.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <iostream>
#include <mutex>

#include "Platform/FileProvider/System/ExtensionHost.h"

namespace fileproviderctl {
namespace {

using fileprovider::ItemIdentifier;
namespace fs = std::filesystem;

foundation::Error posixError(int code, const std::string& description) {
    return foundation::Error(foundation::NSPOSIXErrorDomain, code, foundation::localizedUserInfo(description));
}

// The options after ID: only --page-size N.
std::optional<std::int64_t> pageSizeOf(const Options& options) {
    std::optional<std::int64_t> pageSize;
    for (std::size_t index = 1; index < options.arguments.size(); ++index) {
        const std::string& option = options.arguments[index];
        if (option != "--page-size") throw usageError("list takes ID [--page-size N], not " + option);
        if (index + 1 >= options.arguments.size()) throw usageError("--page-size needs a value");
        const std::string& text = options.arguments[++index];
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) {
            throw usageError("--page-size takes a whole number, not \"" + text + "\"");
        }
        pageSize = value;
    }
    return pageSize;
}

// Where the contents go must be a file in an existing folder; checked
// before anything is downloaded.
void checkDestination(const fs::path& destination) {
    std::error_code error;
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, error)) {
        throw posixError(ENOENT, "The folder of " + destination.string() + " does not exist.");
    }
    if (destination.filename().empty() || fs::is_directory(destination, error)) {
        throw posixError(EISDIR, destination.string() + " is a folder; fetch needs a file path.");
    }
}

// Moves `file` to `destination`, replacing a file there.  Across file
// systems the bytes are copied to a new file beside the destination and
// renamed into place, so the destination is never seen half-written.
// `file` is gone afterwards, also when the move fails.
void moveFile(const fs::path& file, const fs::path& destination) {
    std::error_code error;
    fs::rename(file, destination, error);
    if (error == std::errc::cross_device_link) {
        const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
        std::string pattern = (folder / ("." + destination.filename().string() + ".XXXXXX")).string();
        const int descriptor = ::mkstemp(pattern.data());
        if (descriptor < 0) {
            error = std::error_code(errno, std::generic_category());
        } else {
            ::close(descriptor);
            error.clear();
            fs::copy_file(file, pattern, fs::copy_options::overwrite_existing, error);
            if (!error) fs::rename(pattern, destination, error);
            std::error_code ignored;
            if (error) fs::remove(pattern, ignored);
        }
    }
    std::error_code ignored;
    fs::remove(file, ignored);
    if (error) throw posixError(error.value(), "Could not move the contents to " + destination.string() + ": " + error.message());
}

// The download's progress on a terminal: one line, rewritten when the
// whole percentage changes.
class ProgressLine {
public:
    explicit ProgressLine(std::string label) : label_(std::move(label)) {}
    void update(double fraction) {
        const int percent = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100));
        std::lock_guard lock(mutex_);
        if (percent == shown_) return;
        shown_ = percent;
        std::cerr << '\r' << label_ << ": " << percent << '%' << std::flush;
    }
    void end() {
        std::lock_guard lock(mutex_);
        if (shown_ >= 0) std::cerr << '\n' << std::flush;
        shown_ = -2;
    }

private:
    std::mutex mutex_;
    const std::string label_;
    int shown_ = -1;  // guarded by mutex_; -2 once ended
};

}  // namespace

void runList(const Options& options) {
    const auto pageSize = pageSizeOf(options);
    fileprovider::ExtensionHost host(domainOf(options), extensionPathOf(options));
    const ItemIdentifier container = parseIdentifier(options.arguments.at(0));
    // The system lists only folders whose place it knows.
    if (container != ItemIdentifier::rootContainer() && container != ItemIdentifier::workingSet() &&
        container != ItemIdentifier::trashContainer()) {
        host.locate(container);
    }
    // A page's lines are written at once, each straight from its item.
    // A page that cannot be written ends the listing's output; the failure
    // is the command's once the listing has returned.
    std::string lines;
    std::exception_ptr writeFailure;
    const std::int64_t pages = host.enumerateItems(container, pageSize, [&](const auto& items) {
        if (writeFailure) return;
        lines.clear();
        for (const auto& item : items) appendItemJSON(lines, *item);
        try {
            printText(lines);
        } catch (...) {
            writeFailure = std::current_exception();
        }
    });
    if (writeFailure) std::rethrow_exception(writeFailure);
    printJSON(Json{{"pages", pages}});
}

void runFetch(const Options& options) {
    const fs::path destination = options.arguments.at(1);
    checkDestination(destination);
    fileprovider::ExtensionHost host(domainOf(options), extensionPathOf(options));
    const ItemIdentifier identifier = parseIdentifier(options.arguments.at(0));
    auto line = std::make_shared<ProgressLine>("fetching " + identifier.rawValue());
    std::function<void(double)> onProgress;
    if (::isatty(STDERR_FILENO)) onProgress = [line](double fraction) { line->update(fraction); };
    fileprovider::ExtensionHost::Contents contents;
    try {
        contents = host.fetchContents(identifier, onProgress);
    } catch (...) {
        line->end();
        throw;
    }
    line->end();
    moveFile(contents.file, destination);
    printJSON(itemJSON(*contents.item));
}

}  // namespace fileproviderctl
