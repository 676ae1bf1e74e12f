// The shared workspace: hands URLs to the desktop's default applications.
//
// `Workspace::shared()` is the process's one workspace.  What it opens goes
// through a back end:
//   - `XdgOpenWorkspaceBackend` (the default) starts `xdg-open URL` with an
//     argument vector, never through a shell, detached from this process (it
//     lives on after us and leaves nothing to reap).  It throws a desktop
//     error when xdg-open is not installed (kDesktopToolUnavailable) or
//     cannot be started (kDesktopToolNotStarted);
//   - `RecordingWorkspaceBackend` keeps the URLs it was asked to open, for
//     tests and dry runs, and opens nothing.
// When ORVANE_DESKTOP_RECORDING names a file at the first use of `shared()`,
// the shared workspace records into it (see Pasteboard.h) one line per URL:
// {"workspace": "open", "url": URL}.
//
// A URL always begins with its scheme, so xdg-open can never read it as an
// option.
//
// Nothing here needs Qt: the file provider extension uses it as it stands.
//
// THREAD-SAFETY: every member may be called from any thread at once; so may
// the back ends'.
//
// EXAMPLE USAGE:
//   desktop::Workspace::shared().open(url);   // throws when it cannot
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/BackendSlot.h"

#include "Platform/Foundation/URL.h"

namespace desktop {

class WorkspaceBackend {
public:
    virtual ~WorkspaceBackend() = default;
    // Opens `url` with the desktop's default application for it.  Throws a
    // foundation::Error when it cannot be handed over.
    virtual void open(const foundation::URL& url) = 0;
};

class XdgOpenWorkspaceBackend final : public WorkspaceBackend {
public:
    // `searchPath`: where xdg-open is looked for (a PATH value).
    explicit XdgOpenWorkspaceBackend(std::string searchPath);
    XdgOpenWorkspaceBackend();

    void open(const foundation::URL& url) override;

private:
    const std::string searchPath_;
};

// Keeps every URL in order, and appends it to `journal` when one is given.
class RecordingWorkspaceBackend final : public WorkspaceBackend {
public:
    explicit RecordingWorkspaceBackend(std::optional<std::filesystem::path> journal = std::nullopt);

    void open(const foundation::URL& url) override;

    // The URLs' texts, in the order they were opened.
    std::vector<std::string> openedURLs() const;

private:
    const std::optional<std::filesystem::path> journal_;
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

class Workspace {
public:
    explicit Workspace(std::shared_ptr<WorkspaceBackend> backend);

    // The process's shared workspace.
    static Workspace& shared();

    // Opens `url` with the desktop's default application for it.  Throws a
    // foundation::Error when it cannot be handed over; what the application
    // then does with it is not waited for.
    void open(const foundation::URL& url);

    // Replaces the back end (tests); answers the one it replaced.  A back end
    // is never null (std::invalid_argument).
    std::shared_ptr<WorkspaceBackend> setBackend(std::shared_ptr<WorkspaceBackend> backend);

private:
    BackendSlot<WorkspaceBackend> backend_;
};

}  // namespace desktop
