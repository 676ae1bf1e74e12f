/*
 * Runs the search, thumbnail and action commands against the optional roles an extension may
 * offer. Each checks its arguments, loads the plug-in through an ExtensionHost, asks for the role,
 * and fails with a "feature unsupported" error if there is none. The extension answers through
 * callbacks that may come from other threads; settle stores the first answer in a promise and
 * await waits for it for a limited time. State that a callback uses is held by shared pointers, so
 * an answer that comes after the timeout still finds it alive. Results are printed as one JSON
 * object per line.
 */
#include "Tools/fileproviderctl/RoleCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Common/Date.h"
#include "Common/WebService/APIParameter.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/System/ExtensionHost.h"
#include "Tools/fileproviderctl/CommandSupport.h"
#include "Platform/Foundation/Progress.h"

namespace fileproviderctl {
namespace {

using fileprovider::ItemIdentifier;
// The limit for one wait: a search gets it anew for each page, while a thumbnail call gets it once
// for all its items.
constexpr auto kTimeout = fileprovider::ExtensionHost::kDefaultTimeout;

foundation::Error notOffered(const std::string& role) {
    return foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError,
                             foundation::localizedUserInfo("The extension offers no " + role + "."));
}

// runThumbnailCommand reads these three members back to build its final error, so their names and
// types must stay in step with it.
Json errorJSON(const foundation::Error& error) {
    return Json{{"domain", error.domain()}, {"code", error.code()}, {"description", fileprovider::describe(error)}};
}

Json dateJSON(const std::optional<fileprovider::Date>& date) {
    return date ? Json(orvane::ISO8601String(*date)) : Json(nullptr);
}

// Arguments split into positional ones and the values of named options;
// `flags` take no value.
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
};

// An option given twice keeps its last value: "--size 64 --size 128" leaves 128. A valued option
// takes the next argument whatever it looks like, and text with a single dash counts as
// positional.
Arguments split(const std::vector<std::string>& arguments, const std::set<std::string>& valued,
                const std::set<std::string>& flags, const std::string& synopsis) {
    Arguments split;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (valued.contains(argument)) {
            if (index + 1 >= arguments.size()) throw usageError(argument + " needs a value; " + synopsis);
            split.values[argument] = arguments[++index];
        } else if (flags.contains(argument)) {
            split.flags.insert(argument);
        } else if (argument.starts_with("--")) {
            throw usageError("unknown option " + argument + "; " + synopsis);
        } else {
            split.positional.push_back(argument);
        }
    }
    return split;
}

template <typename Number>
Number parseNumber(const std::string& text, const std::string& option, const std::string& synopsis) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so the end must be compared too:
    // "12x" parses as 12 but is refused. A "-1" for an unsigned type and a value out of range are
    // refused as well.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        throw usageError(option + " takes a number, not \"" + text + "\"; " + synopsis);
    }
    return value;
}

// The answer an extension hands to a callback, once; a second answer (a
// fault of the extension) is dropped.
template <typename Value>
void settle(std::promise<Value>& promise, Value value) {
    try {
        promise.set_value(std::move(value));
    } catch (const std::future_error&) {
    }
}

// The answer, or a timeout error naming `what`.
template <typename Value>
Value await(std::future<Value>& future, const std::string& what) {
    if (future.wait_for(kTimeout) != std::future_status::ready) {
        throw foundation::Error(foundation::NSFileProviderErrorDomain, fileprovider::kErrorServerUnreachable,
                                foundation::localizedUserInfo("The extension did not finish the " + what +
                                                              " in time."));
    }
    return future.get();
}

// ---- search -------------------------------------------------------------

struct SearchPage {
    std::vector<std::shared_ptr<const fileprovider::SearchResult>> results;
    std::optional<fileprovider::Page> next;
    std::optional<foundation::Error> error;
};

// Collects the batches of a single page until one of the finish methods closes it. The promise can
// be answered once, so each page needs an observer of its own.
class SearchObserver final : public fileprovider::SearchEnumerationObserver {
public:
    void didEnumerateSearchResults(std::vector<std::shared_ptr<const fileprovider::SearchResult>> results) override {
        std::lock_guard lock(mutex_);
        // Batches may arrive in several calls and are kept in the order of arrival. Those that
        // come after the finish are not part of the answer.
        pending_.insert(pending_.end(), results.begin(), results.end());
    }
    void finishEnumeratingUpToPage(std::optional<fileprovider::Page> nextPage) override {
        settle(answer_, SearchPage{take(), std::move(nextPage), std::nullopt});
    }
    void finishEnumeratingWithError(foundation::Error error) override {
        settle(answer_, SearchPage{take(), std::nullopt, std::move(error)});
    }
    SearchPage wait() {
        // A promise gives out its future only once; a second wait() on the same observer would
        // throw.
        auto future = answer_.get_future();
        return await(future, "search");
    }

private:
    std::vector<std::shared_ptr<const fileprovider::SearchResult>> take() {
        std::lock_guard lock(mutex_);
        // The returned vector is built before the lock is released, so no batch can be added while
        // it is being moved out.
        return std::move(pending_);
    }
    std::mutex mutex_;
    std::vector<std::shared_ptr<const fileprovider::SearchResult>> pending_;
    std::promise<SearchPage> answer_;
};

Json searchResultJSON(const fileprovider::SearchResult& result) {
    Json json = Json::object();
    json["identifier"] = result.itemIdentifier().rawValue();
    json["filename"] = result.filename();
    const auto type = result.contentType();
    json["contentType"] = type ? Json(type->identifier()) : Json(nullptr);
    const auto size = result.documentSize();
    json["documentSize"] = size ? Json(*size) : Json(nullptr);
    json["creationDate"] = dateJSON(result.creationDate());
    json["contentModificationDate"] = dateJSON(result.contentModificationDate());
    json["lastUsedDate"] = dateJSON(result.lastUsedDate());
    return json;
}

// ---- thumbnails ---------------------------------------------------------

// The file-name extension of an image's format, from its first bytes.
std::string imageExtension(const fileprovider::Bytes& bytes) {
    // The size is compared first, so short data is never read past its end. With `at` 8 and four
    // bytes to match, at least 12 bytes are needed.
    const auto startsWith = [&](std::initializer_list<std::uint8_t> magic, std::size_t at = 0) {
        return bytes.size() >= at + magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin() + at);
    };
    if (startsWith({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) return ".png";
    if (startsWith({0xFF, 0xD8, 0xFF})) return ".jpg";
    if (startsWith({'G', 'I', 'F', '8'})) return ".gif";
    // RIFF is a container for other formats too, so the second mark at offset 8 is needed. A RIFF
    // file without it gets no extension.
    if (startsWith({'R', 'I', 'F', 'F'}) && startsWith({'W', 'E', 'B', 'P'}, 8)) return ".webp";
    return "";
}

// Writes `bytes` to `path` through a temporary file beside it, so that the
// file is never seen half-written.
void writeAtomically(const std::filesystem::path& path, const fileprovider::Bytes& bytes) {
    // The temporary file lies in the target's folder because rename cannot cross file systems, and
    // within one it replaces the target in a single step.
    std::string pattern = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered: if 6 of 10 are written, the next round offers
        // the remaining 4 from offset 6. An interrupted call is simply repeated.
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            // Saved before close and unlink, either of which may overwrite errno.
            const int error = errno;
            ::close(fd);
            ::unlink(pattern.c_str());
            throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
        }
        done += static_cast<std::size_t>(written);
    }
    // mkstemp makes a file that only its owner can read, hence the wider mode. The result of close
    // counts too, since some file systems report a failed write only there; the rename follows
    // only if both went well.
    const bool moded = ::fchmod(fd, 0644) == 0;
    const bool closed = ::close(fd) == 0;
    if (!moded || !closed || ::rename(pattern.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
    }
}

// What the thumbnail call answered, shared with the extension's threads
// (the per-thumbnail handler runs on up to four at once).
struct ThumbnailCall {
    std::filesystem::path folder;
    std::size_t cancelAfter = 0;  // 0: never
    std::mutex mutex;
    std::map<std::string, Json> outcomes;  // by identifier
    std::size_t answers = 0;
    bool cancelDue = false;
    std::shared_ptr<foundation::Progress> progress;  // set once the call has returned it
    std::promise<fileprovider::OptionalError> done;

    // Records one item's outcome, written or failed, then cancels the call if this answer reaches
    // the threshold. The image is written outside the lock, so that handlers running at once do
    // not wait for each other's files.
    void deliver(const ItemIdentifier& identifier, std::optional<fileprovider::Bytes> bytes,
                 fileprovider::OptionalError error) {
        Json outcome{{"identifier", identifier.rawValue()}};
        if (bytes && !error) {
            try {
                // The folder is made with the first image, so that a call
                // that writes none leaves none behind.
                {
                    std::lock_guard lock(mutex);
                    std::filesystem::create_directories(folder);
                }
                // The identifier is encoded as a single path segment before it serves as a file
                // name, and the extension is chosen from the bytes themselves.
                const auto file = folder / (orvane::percentEncodePathSegment(identifier.rawValue()) + imageExtension(*bytes));
                writeAtomically(file, *bytes);
                outcome["outcome"] = "written";
                outcome["file"] = file.string();
                outcome["size"] = bytes->size();
            } catch (...) {
                // A file that cannot be written becomes this item's failure, and the other items
                // go on. An exception leaving here would end up in the extension's code.
                error = foundation::toError(std::current_exception());
            }
        } else if (!error) {
            error = foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError,
                                      foundation::localizedUserInfo("The extension answered neither image nor error."));
        }
        if (error) {
            outcome["outcome"] = "failed";
            outcome["error"] = errorJSON(*error);
        }
        std::shared_ptr<foundation::Progress> cancelling;
        {
            std::lock_guard lock(mutex);
            // emplace keeps the first outcome for an identifier; a repeated answer does not
            // replace it, though it still counts towards the threshold.
            outcomes.emplace(identifier.rawValue(), std::move(outcome));
            // With cancelAfter 3, the third answer brings the count to 3 and sets the flag. The
            // test for equality lets this happen once, and with 0 the count never moves.
            if (cancelAfter != 0 && ++answers == cancelAfter) {
                cancelDue = true;
                // Still null if the threshold is reached before the extension has returned its
                // progress; started() then does the cancelling.
                cancelling = progress;
            }
        }
        // Called after the lock is released: if cancelling led to another deliver() on this
        // thread, holding the mutex would block it for ever.
        if (cancelling) cancelling->cancel();
    }

    // Keeps the call's progress, cancelling it when the threshold has been
    // reached before the progress was known.
    void started(std::shared_ptr<foundation::Progress> callProgress) {
        bool cancel = false;
        {
            std::lock_guard lock(mutex);
            progress = callProgress;
            cancel = cancelDue;
        }
        if (cancel && callProgress) callProgress->cancel();
    }
};

// ---- actions ------------------------------------------------------------

// A private file the dry run's recorders write to, removed at the end.
class RecordingFile {
public:
    // mkstemp both picks a free name and creates the file. Only the name is needed afterwards, so
    // the descriptor is closed at once.
    RecordingFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fileproviderctl-dry-run.XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot make the dry run's record");
        ::close(fd);
        path_ = pattern;
    }
    ~RecordingFile() {
        // The form that takes an error code is used because a destructor must not throw, least of
        // all while another error is on its way out.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    // A copy would remove the file when it went away, while the other object still named it.
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

// Prints results page by page as they come, so the output of earlier pages stands even if a later
// page fails.
void runSearchCommand(const fileprovider::Domain& domain, const std::filesystem::path& plugin,
                      const std::vector<std::string>& arguments) {
    const std::string synopsis = "search takes QUERY";
    // The qualified name is needed because the variable being declared has the same name and hides
    // the function.
    const auto split = fileproviderctl::split(arguments, {}, {}, synopsis);
    if (split.positional.size() != 1) throw usageError(synopsis);
    fileprovider::ExtensionHost host(domain, plugin);
    auto* searching = host.extension().searching();
    if (!searching) throw notOffered("search");
    const auto enumerator = searching->searchEnumerator(fileprovider::SearchRequest(split.positional.front()));
    if (!enumerator) throw notOffered("search");
    // Empty for the first request, which asks for the beginning; afterwards it holds the page the
    // last answer named.
    std::optional<fileprovider::Page> page;
    // Pages are compared by their bytes. If the answers name A, then B, then A again, the third
    // insertion fails and the search ends with an error.
    std::set<fileprovider::Bytes> seen;
    while (true) {
        auto observer = std::make_shared<SearchObserver>();
        enumerator->enumerateSearchResults(observer, page);
        const auto answer = observer->wait();
        // Results that came with an error are printed before it is thrown, and null entries are
        // passed over.
        for (const auto& result : answer.results) {
            if (result) printJSON(searchResultJSON(*result));
        }
        if (answer.error) throw *answer.error;
        if (!answer.next) break;
        // A page handed out twice would make the search go round for ever.
        if (!seen.insert(answer.next->data()).second) {
            throw foundation::Error(foundation::NSFileProviderErrorDomain, fileprovider::kErrorServerUnreachable,
                                    foundation::localizedUserInfo("The search handed back a page it had handed out before."));
        }
        page = answer.next;
    }
    enumerator->invalidate();
}

// Checks all arguments before the plug-in is loaded. The exit is an error if the call as a whole
// or any single item failed, but only after the line for each requested item has been printed.
void runThumbnailCommand(const fileprovider::Domain& domain, const std::filesystem::path& plugin,
                         const std::vector<std::string>& arguments) {
    const std::string synopsis = "thumbnail takes ID... --size N --out DIR [--cancel-after K]";
    const auto split = fileproviderctl::split(arguments, {"--size", "--out", "--cancel-after"}, {}, synopsis);
    if (split.positional.empty() || !split.values.contains("--size") || !split.values.contains("--out")) {
        throw usageError(synopsis);
    }
    const double size = parseNumber<double>(split.values.at("--size"), "--size", synopsis);
    // from_chars also accepts "inf" and "nan" as doubles, so a successful parse does not yet mean
    // a usable size.
    if (!std::isfinite(size) || size <= 0) throw usageError("--size takes a positive number; " + synopsis);
    auto call = std::make_shared<ThumbnailCall>();
    call->folder = split.values.at("--out");
    if (split.values.contains("--cancel-after")) {
        call->cancelAfter = parseNumber<std::size_t>(split.values.at("--cancel-after"), "--cancel-after", synopsis);
    }
    std::error_code existing;
    // A folder that does not exist yet is fine, as deliver() makes it with the first image.
    // Anything else under that name is refused before any thumbnail is fetched.
    if (std::filesystem::exists(call->folder, existing) && !std::filesystem::is_directory(call->folder, existing)) {
        throw foundation::Error(foundation::NSPOSIXErrorDomain, ENOTDIR,
                                foundation::localizedUserInfo("--out " + call->folder.string() + " is not a folder"));
    }
    std::vector<ItemIdentifier> items;
    for (const auto& text : split.positional) items.push_back(parseIdentifier(text));

    fileprovider::ExtensionHost host(domain, plugin);
    auto* thumbnailing = host.extension().thumbnailing();
    if (!thumbnailing) throw notOffered("thumbnails");
    auto done = call->done.get_future();
    // The handlers may run before this call returns. That is why started() takes the progress
    // separately and checks whether a cancel is already due.
    call->started(thumbnailing->fetchThumbnails(
        items, {size, size},
        [call](const ItemIdentifier& identifier, std::optional<fileprovider::Bytes> bytes,
               fileprovider::OptionalError error) { call->deliver(identifier, std::move(bytes), std::move(error)); },
        [call](fileprovider::OptionalError error) { settle(call->done, std::move(error)); }));
    const auto outcome = await(done, "thumbnails");

    std::size_t failed = 0;
    std::optional<Json> firstFailure;
    // Held while printing, because a handler that comes late could still add to the map.
    std::lock_guard lock(call->mutex);
    // Goes by the request and not by the map, so lines come in the order of the command line and
    // an item named twice is printed twice.
    for (const auto& item : items) {
        const auto found = call->outcomes.find(item.rawValue());
        if (found == call->outcomes.end()) {
            // An item the extension never answered for, as can happen after a cancel, is reported
            // as "none" and does not count as a failure.
            printJSON(Json{{"identifier", item.rawValue()}, {"outcome", "none"}});
            continue;
        }
        printJSON(found->second);
        if (found->second["outcome"] == "failed") {
            ++failed;
            if (!firstFailure) firstFailure = found->second["error"];
        }
    }
    // The error of the whole call takes precedence over those of single items.
    if (outcome) throw *outcome;
    if (firstFailure) {
        // Takes the domain and code of the first failed item, in request order, and puts the count
        // in the text: "2 of 5 thumbnails failed; the first: ...".
        throw foundation::Error((*firstFailure)["domain"].get<std::string>(), (*firstFailure)["code"].get<std::int64_t>(),
                                foundation::localizedUserInfo(
                                    std::to_string(failed) + " of " + std::to_string(items.size()) +
                                    " thumbnails failed; the first: " + (*firstFailure)["description"].get<std::string>()));
    }
}

// Looks up the items, performs the action and prints a single line once it has succeeded. An
// action without items is allowed and goes to the extension with an empty list.
void runActionCommand(const fileprovider::Domain& domain, const std::filesystem::path& plugin,
                      const std::vector<std::string>& arguments) {
    const std::string synopsis = "action takes ACTION_ID ID... [--dry-run]";
    const auto split = fileproviderctl::split(arguments, {}, {"--dry-run"}, synopsis);
    if (split.positional.empty()) throw usageError(synopsis);
    const bool dryRun = split.flags.contains("--dry-run");
    // Declared before the host, so it is destroyed after it: the record file is still there while
    // the host is being taken down. It is also removed when an error ends the command.
    std::optional<RecordingFile> recording;
    if (dryRun) {
        // Set before the extension starts any thread of its own.
        recording.emplace();
        ::setenv(desktop::kRecordingFileVariable, recording->path().c_str(), 1);
    }
    const std::string action = split.positional.front();
    std::vector<ItemIdentifier> items;
    for (auto text = split.positional.begin() + 1; text != split.positional.end(); ++text) {
        items.push_back(parseIdentifier(*text));
    }

    fileprovider::ExtensionHost host(domain, plugin);
    auto* actions = host.extension().customActions();
    if (!actions) throw notOffered("custom actions");
    // The system performs actions on the items it knows: each is looked up
    // (with the folders above it) first, and one that does not exist fails
    // the command.
    for (const auto& item : items) host.locate(item);
    // Shared with the callback, so the promise outlives this function if the extension answers
    // after the timeout.
    auto answer = std::make_shared<std::promise<fileprovider::OptionalError>>();
    auto future = answer->get_future();
    const auto progress = actions->performAction(
        action, items, [answer](fileprovider::OptionalError error) { settle(*answer, std::move(error)); });
    if (const auto outcome = await(future, "action")) throw *outcome;

    // Lists the items as they were typed, so "@root" appears as "@root" and not as the identifier
    // it stands for.
    Json line{{"action", action}, {"items", split.positional.size() > 1
                                                ? Json(std::vector<std::string>(split.positional.begin() + 1,
                                                                                split.positional.end()))
                                                : Json::array()},
              {"outcome", "done"}};
    if (recording) {
        Json copied = Json::array();
        Json opened = Json::array();
        // Read only after the action has reported its end, when its records are expected to be
        // there.
        std::ifstream in(recording->path());
        for (std::string text; std::getline(in, text);) {
            // One record per line. With exceptions turned off, a line that is not JSON, such as
            // one cut short, comes back discarded and is skipped.
            const auto record = Json::parse(text, nullptr, false);
            if (record.is_discarded()) continue;
            // The empty default stands in for a missing key, so a record of another kind matches
            // neither test. One with "pasteboard" set to "setString" and "string" set to "x" adds
            // "x" to the copied texts.
            if (record.value("pasteboard", "") == "setString") copied.push_back(record.value("string", ""));
            if (record.value("workspace", "") == "open") opened.push_back(record.value("url", ""));
        }
        // Both lists are present after any dry run, even when empty, and absent otherwise, so the
        // line itself shows which kind of run it was.
        line["copied"] = std::move(copied);
        line["opened"] = std::move(opened);
    }
    printJSON(line);
}

}  // namespace fileproviderctl
