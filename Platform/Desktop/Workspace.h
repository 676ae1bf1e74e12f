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
// Folders open in the file manager as their file URLs.  Revealing files asks
// the session's file manager to show them selected (the FileManager1
// interface on the session bus, `ShowItems`); without such a file manager,
// the folder of the first file is opened instead.  Paths must be absolute
// (std::invalid_argument otherwise).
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
    // Opens `folder` in the file manager: by default, its file URL.
    virtual void openFolder(const std::filesystem::path& folder);
    // Shows `files` selected in the file manager: by default, opens the
    // folder of the first.
    virtual void revealFiles(const std::vector<std::filesystem::path>& files);
};

// The file URL of an absolute path, every byte but unreserved ones and "/"
// percent-encoded: "/a b/ü" gives "file:///a%20b/%C3%BC".
foundation::URL fileURL(const std::filesystem::path& path);

class XdgOpenWorkspaceBackend final : public WorkspaceBackend {
public:
    // `searchPath`: where xdg-open is looked for (a PATH value).
    explicit XdgOpenWorkspaceBackend(std::string searchPath);
    XdgOpenWorkspaceBackend();

    void open(const foundation::URL& url) override;
    // Through the session's file manager, else as the default does.
    void revealFiles(const std::vector<std::filesystem::path>& files) override;

private:
    const std::string searchPath_;
};

// Keeps every URL in order, and appends it to `journal` when one is given.
class RecordingWorkspaceBackend final : public WorkspaceBackend {
public:
    explicit RecordingWorkspaceBackend(std::optional<std::filesystem::path> journal = std::nullopt);

    void open(const foundation::URL& url) override;
    // Journal record: {"workspace": "reveal", "paths": [PATH...]}.
    void revealFiles(const std::vector<std::filesystem::path>& files) override;

    // The URLs' texts, in the order they were opened.
    std::vector<std::string> openedURLs() const;
    // The files of each reveal, in order.
    std::vector<std::vector<std::filesystem::path>> revealedFiles() const;

private:
    const std::optional<std::filesystem::path> journal_;
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<std::vector<std::filesystem::path>> revealed_;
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
    void openFolder(const std::filesystem::path& folder);
    // Nothing for an empty list.
    void revealFiles(const std::vector<std::filesystem::path>& files);

    // Replaces the back end (tests); answers the one it replaced.  A back end
    // is never null (std::invalid_argument).
    std::shared_ptr<WorkspaceBackend> setBackend(std::shared_ptr<WorkspaceBackend> backend);

private:
    BackendSlot<WorkspaceBackend> backend_;
};

}  // namespace desktop
