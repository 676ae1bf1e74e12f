// The replicated folders on disk: each connected domain's user-visible root
// ($XDG_DATA_HOME/Orvane/FileProvider/<domain>/Files) is a FUSE file system
// (libfuse3, its path API) served from the service's item table.
//
//  - Places are resolved through the item table from the root, name by
//    name, every time (FileProviderService::identifierForUserVisibleFile), so
//    an identifier that changes once the extension has answered for a new
//    item changes nothing for the folder.  Folders are listed on their first
//    listing or lookup; files show their size and date before any download.
//  - Opening a file whose contents are not kept downloads them
//    (FileProviderService::contents: concurrent opens share one download);
//    reads are served from the kept file.  Unchanged kept contents stay in
//    the kernel's page cache from one open to the next.
//  - Writing stages the new contents in the domain's Staging/ folder (beside
//    Contents/, so they can be moved there); when the last handle of the
//    file is closed they are handed over (keepLocalChange).  A note beside
//    the staged file names the item, so staged bytes that a killed service
//    never handed over are handed over when the folder is mounted again.
//  - New files and folders, renames and moves, and deletions go to the
//    service's createLocalItem, moveLocalItem and deleteLocalItem.
//  - A file's modification date set meanwhile goes on its staged contents;
//    set on any other file, to setLocalModificationDate.
//  - Resource values are extended attributes: "user.orvane.downloadingStatus",
//    "user.orvane.isUploaded", "user.orvane.isUploading".
//  - A request the kernel interrupts (its process got a signal) ends the
//    service's waits in it with EINTR (System/Interruption.h).
//  - A folder is read from the item table at each read from its start and
//    its entries handed out by offset, each with its attributes
//    (readdirplus); the kernel keeps the listing from one open to the next,
//    and names and attributes (Options::cacheTimeout): a folder
//    listed again, and its entries looked at again, cost no request.  A
//    change that reaches the item table other than through the folder
//    (what the working set brings, a download, an eviction, an undone
//    local change) invalidates the places of exactly the items it changed
//    and of the folders that list them
//    (fuse_invalidate_path, from a thread of the mount's own), so it shows
//    at once.  Names the kernel was told are remembered for that, up to
//    200,000 places; past that all are invalidated and remembering starts
//    again.
//  - Reads ask for up to 1 MiB; the mount's read-ahead is raised to 1 MiB
//    where the process may set it (as root).
//
// A folder that cannot be mounted (no /dev/fuse, no permission, fusermount3
// missing) is reported in one line on standard error; the service goes on
// without it.  Each mount runs libfuse's multithreaded loop with at most
// Options::maxThreads threads, which stay once started.
//
// THREAD-SAFETY: every member may be called from any thread at once.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/FileProvider/System/FileProviderService.h"

namespace fileprovider {

class FuseFolders final : public FolderFrontEnd {
public:
    struct Options {
        unsigned maxThreads = 8;
        // How long the kernel keeps names and attributes; changes made
        // elsewhere invalidate what they change before that.
        double cacheTimeout = 3600.0;
    };

    FuseFolders(std::shared_ptr<FileProviderService> service, Options options);
    ~FuseFolders() override;
    FuseFolders(const FuseFolders&) = delete;
    FuseFolders& operator=(const FuseFolders&) = delete;

    void domainConnected(const std::string& domain, const std::filesystem::path& root) override;
    void domainStopped(const std::string& domain) override;
    // The staged contents of files still open for writing (handles of a
    // folder already detached among them) and those a failed hand-over
    // left in Staging/.
    std::vector<PendingWrite> pendingWrites(const std::string& domain, const std::filesystem::path& root) override;
    void domainRemoved(const std::string& domain) override;
    void itemsChanged(const std::string& domain, const std::vector<std::string>& identifiers) override;
    // Unmounts every folder.
    void stop();

    class Mount;

private:
    void report(const std::string& line);

    const std::shared_ptr<FileProviderService> service_;
    const Options options_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Mount>> mounts_;  // guarded by mutex_
    std::vector<std::unique_ptr<Mount>> retired_;           // guarded by mutex_: still serving open files
    std::set<std::string> reported_;                        // guarded by mutex_
};

}  // namespace fileprovider
