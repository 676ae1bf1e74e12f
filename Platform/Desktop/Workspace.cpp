#include "Platform/Desktop/Workspace.h"

#include "Platform/Desktop/DesktopError.h"
#include "Platform/Desktop/ExternalProgram.h"
#include "Platform/Desktop/RecordingJournal.h"

namespace desktop {
namespace {

std::shared_ptr<WorkspaceBackend> processBackend() {
    if (auto journal = processRecordingJournal()) {
        return std::make_shared<RecordingWorkspaceBackend>(std::move(journal));
    }
    return std::make_shared<XdgOpenWorkspaceBackend>();
}

}  // namespace

XdgOpenWorkspaceBackend::XdgOpenWorkspaceBackend(std::string searchPath) : searchPath_(std::move(searchPath)) {}

XdgOpenWorkspaceBackend::XdgOpenWorkspaceBackend() : XdgOpenWorkspaceBackend(processSearchPath()) {}

void XdgOpenWorkspaceBackend::open(const foundation::URL& url) {
    const auto program = findProgram("xdg-open", searchPath_);
    if (!program) {
        throw desktopError(kDesktopToolUnavailable,
                           "Cannot open " + url.scheme() + " addresses: xdg-open is not available "
                           "(install xdg-utils).");
    }
    launchDetached(*program, {url.absoluteString()});
}

RecordingWorkspaceBackend::RecordingWorkspaceBackend(std::optional<std::filesystem::path> journal)
    : journal_(std::move(journal)) {}

void RecordingWorkspaceBackend::open(const foundation::URL& url) {
    if (journal_) appendJournalRecord(*journal_, {{"workspace", "open"}, {"url", url.absoluteString()}});
    std::lock_guard lock(mutex_);
    opened_.push_back(url.absoluteString());
}

std::vector<std::string> RecordingWorkspaceBackend::openedURLs() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

Workspace::Workspace(std::shared_ptr<WorkspaceBackend> backend) : backend_(std::move(backend)) {}

Workspace& Workspace::shared() {
    static Workspace workspace(processBackend());
    return workspace;
}

void Workspace::open(const foundation::URL& url) { backend_.get()->open(url); }

std::shared_ptr<WorkspaceBackend> Workspace::setBackend(std::shared_ptr<WorkspaceBackend> backend) {
    return backend_.replace(std::move(backend));
}

}  // namespace desktop
