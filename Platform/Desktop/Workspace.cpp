/*
 * Passes requests to open addresses and folders or to reveal files on to a back end that can be
 * replaced. `Workspace` checks the paths first and then forwards to the current back end. One back
 * end starts xdg-open, and for reveals first asks the session's file manager over D-Bus; the other
 * records requests in memory and, if given a journal, there too. Folders and files become
 * addresses through `fileURL`, and the shared base class turns a reveal into opening the first
 * file's folder.
 */
#include "Platform/Desktop/Workspace.h"

#include <systemd/sd-bus.h>

#include <stdexcept>

#include "Platform/Desktop/DesktopError.h"
#include "Platform/Desktop/ExternalProgram.h"
#include "Platform/Desktop/RecordingJournal.h"

namespace desktop {
namespace {

// A recording journal set for the process takes the place of the real desktop, so nothing is
// opened while recording.
std::shared_ptr<WorkspaceBackend> processBackend() {
    if (auto journal = processRecordingJournal()) {
        return std::make_shared<RecordingWorkspaceBackend>(std::move(journal));
    }
    return std::make_shared<XdgOpenWorkspaceBackend>();
}

void requireAbsolute(const std::filesystem::path& path) {
    if (!path.is_absolute()) {
        throw std::invalid_argument("not an absolute path: " + path.string());
    }
}

// Asks the session's file manager to show `uris` selected; false when there
// is no session bus or no file manager answers.
bool showItemsInFileManager(const std::vector<std::string>& uris) {
    // Each call opens its own connection and closes it again, so no bus state is kept between
    // reveals.
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        return false;
    }
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    bool shown = false;
    if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems") >= 0 &&
        sd_bus_message_open_container(call, 'a', "s") >= 0) {
        // After one failed append the rest are skipped and the call is not sent, so the file
        // manager does not get a partial list.
        bool appended = true;
        for (const auto& uri : uris) {
            appended = appended && sd_bus_message_append_basic(call, 's', uri.c_str()) >= 0;
        }
        // Ten seconds. The call blocks the calling thread until the reply, an error or this limit.
        constexpr uint64_t timeoutMicroseconds = 10'000'000;
        // Any step that fails ends the chain and leaves `shown` false, which makes the caller fall
        // back to opening the folder.
        shown = appended && sd_bus_message_close_container(call) >= 0 &&
                sd_bus_message_append(call, "s", "") >= 0 &&
                sd_bus_call(bus, call, timeoutMicroseconds, &error, &reply) >= 0;
    }
    // Reached on success and failure alike; the unref calls accept null, so a message that was not
    // created needs no check.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return shown;
}

}  // namespace

// Percent-encodes the path byte by byte; throws std::invalid_argument for a relative path, which
// has no file URL.
foundation::URL fileURL(const std::filesystem::path& path) {
    requireAbsolute(path);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text = "file://";
    // Bytes are taken as unsigned so that those from 0x80 up give an index from 0 to 15 when
    // shifted, not a negative one.
    for (unsigned char c : path.string()) {
        // The slash is kept besides the unreserved characters because it separates the folders.
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (unreserved) {
            text += static_cast<char>(c);
        } else {
            text += '%';
            // High half first, then low: byte 0xC3 gives hex[12] and hex[3], so "%C3", and a space
            // (0x20) gives "%20".
            text += hex[c >> 4];
            text += hex[c & 15];
        }
    }
    return foundation::URL(text);
}

void WorkspaceBackend::openFolder(const std::filesystem::path& folder) { open(fileURL(folder)); }

// The plain way to reveal: it opens the folder of the first file and ignores the others, even
// those in different folders. An empty list does nothing.
void WorkspaceBackend::revealFiles(const std::vector<std::filesystem::path>& files) {
    if (!files.empty()) {
        openFolder(files.front().parent_path());
    }
}

XdgOpenWorkspaceBackend::XdgOpenWorkspaceBackend(std::string searchPath) : searchPath_(std::move(searchPath)) {}

XdgOpenWorkspaceBackend::XdgOpenWorkspaceBackend() : XdgOpenWorkspaceBackend(processSearchPath()) {}

void XdgOpenWorkspaceBackend::open(const foundation::URL& url) {
    // Looked up on each call, so a program installed or removed in the meantime is noticed.
    const auto program = findProgram("xdg-open", searchPath_);
    if (!program) {
        throw desktopError(kDesktopToolUnavailable,
                           "Cannot open " + url.scheme() + " addresses: xdg-open is not available "
                           "(install xdg-utils).");
    }
    launchDetached(*program, {url.absoluteString()});
}

void XdgOpenWorkspaceBackend::revealFiles(const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> uris;
    // All files are converted before the bus is asked, so a relative path throws before anything
    // is shown.
    for (const auto& file : files) {
        uris.push_back(fileURL(file).absoluteString());
    }
    // With an empty list the bus is not contacted, and the base class then does nothing either.
    if (!uris.empty() && showItemsInFileManager(uris)) {
        return;
    }
    WorkspaceBackend::revealFiles(files);
}

RecordingWorkspaceBackend::RecordingWorkspaceBackend(std::optional<std::filesystem::path> journal)
    : journal_(std::move(journal)) {}

// Folders arrive here too, as file URLs, through the inherited `openFolder`. The mutex guards only
// the lists in memory.
void RecordingWorkspaceBackend::open(const foundation::URL& url) {
    if (journal_) appendJournalRecord(*journal_, {{"workspace", "open"}, {"url", url.absoluteString()}});
    std::lock_guard lock(mutex_);
    opened_.push_back(url.absoluteString());
}

// Does not call the base class, so a reveal leaves no "open" record beside its own. The whole list
// is kept as one entry.
void RecordingWorkspaceBackend::revealFiles(const std::vector<std::filesystem::path>& files) {
    if (journal_) {
        auto paths = nlohmann::ordered_json::array();
        for (const auto& file : files) paths.push_back(file.string());
        appendJournalRecord(*journal_, {{"workspace", "reveal"}, {"paths", paths}});
    }
    std::lock_guard lock(mutex_);
    revealed_.push_back(files);
}

// Returns a copy, so the caller can go through it without holding the lock.
std::vector<std::vector<std::filesystem::path>> RecordingWorkspaceBackend::revealedFiles() const {
    std::lock_guard lock(mutex_);
    return revealed_;
}

std::vector<std::string> RecordingWorkspaceBackend::openedURLs() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

Workspace::Workspace(std::shared_ptr<WorkspaceBackend> backend) : backend_(std::move(backend)) {}

// The back end is chosen once, on first use; a journal set up after that has no effect on this
// object.
Workspace& Workspace::shared() {
    static Workspace workspace(processBackend());
    return workspace;
}

void Workspace::open(const foundation::URL& url) { backend_.get()->open(url); }

void Workspace::openFolder(const std::filesystem::path& folder) {
    requireAbsolute(folder);
    backend_.get()->openFolder(folder);
}

// Every path is checked before the back end is called, so one relative path rejects the whole list
// and nothing is revealed.
void Workspace::revealFiles(const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        requireAbsolute(file);
    }
    if (!files.empty()) {
        backend_.get()->revealFiles(files);
    }
}

// Takes effect from the next request, since each method fetches the back end anew.
std::shared_ptr<WorkspaceBackend> Workspace::setBackend(std::shared_ptr<WorkspaceBackend> backend) {
    return backend_.replace(std::move(backend));
}

}  // namespace desktop
