#include "Platform/FileProvider/Folder/FuseFolders.h"

#define FUSE_USE_VERSION 314
#include <fuse.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Platform/FileProvider/Framework/ContentType.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/Framework/ItemCapabilities.h"
#include "Platform/FileProvider/Framework/ResourceValues.h"
#include "Platform/FileProvider/System/Interruption.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/Unicode.h"

// Handed to posix_spawnp so that a started program gets this process's environment, PATH included.
extern char** environ;

namespace fileprovider {
namespace {

using namespace std::chrono_literals;

// The root's identifier as a std::string, to compare with the records' identifiers.
const std::string kRoot(kRootContainerRawValue);

constexpr const char* kDownloadingStatus = "user.orvane.downloadingStatus";
constexpr const char* kIsUploaded = "user.orvane.isUploaded";
constexpr const char* kIsUploading = "user.orvane.isUploading";
// Only while the item's changes are tried again and again without being taken.
constexpr const char* kUploadingError = "user.orvane.uploadingError";

// An errno for the error a service call threw.
int errnoFor(const foundation::Error& error) {
    // The domain decides how the code is read, as the same number means different things in
    // different domains. What no branch knows ends as EIO.
    const auto code = error.code();
    // Only 1 to 4095 passes as an errno. A code of 0 has to become EIO: negated by guarded() it
    // would tell the kernel that the call succeeded.
    if (error.domain() == foundation::NSPOSIXErrorDomain) return code > 0 && code < 4096 ? int(code) : EIO;
    if (error.domain() == foundation::NSFileProviderErrorDomain) {
        switch (code) {
            case kErrorNoSuchItem: return ENOENT;
            case kErrorFilenameCollision: return EEXIST;
            case kErrorDirectoryNotEmpty: return ENOTEMPTY;
            case kErrorNotAuthenticated:
            case kErrorDeletionRejected: return EACCES;
            case kErrorInsufficientQuota: return EDQUOT;
            case kErrorUnsyncedEdits: return EBUSY;
            case kErrorProviderNotFound: return ENOENT;
            default: return EIO;
        }
    }
    if (error.domain() == foundation::NSCocoaErrorDomain) {
        switch (code) {
            case 4:    // no such file
            case 260:  // no file to read
                return ENOENT;
            case foundation::NSFileReadNoPermissionError:
            case 513:  // no permission to write
                return EACCES;
            case foundation::NSFeatureUnsupportedError: return ENOTSUP;
            default: return EIO;
        }
    }
    return EIO;
}

// Lets code deep in a handler fail with a chosen errno: posix(ENOENT) is thrown, errnoFor() gives
// ENOENT back, and guarded() answers -ENOENT.
foundation::Error posix(int code) {
    return foundation::Error(foundation::NSPOSIXErrorDomain, code, foundation::localizedUserInfo(std::strerror(code)));
}

// Runs a handler: an exception becomes the negative errno the kernel is
// answered.  The service's waits in it end with EINTR once the kernel
// interrupts the request (its process got a signal: Ctrl-C).
template <typename F>
int guarded(F&& handler) {
    const InterruptionScope interruptible([] { return fuse_interrupted() != 0; });
    try {
        return handler();
    } catch (...) {
        return -errnoFor(foundation::toError(std::current_exception()));
    }
}

// A record without capabilities allows everything; restrictions apply only once the service has
// stated them.
bool allows(const ItemRecord& record, ItemCapability capability) {
    if (!record.capabilities) return true;
    return ItemCapabilities::fromRawValue(static_cast<ItemCapabilities::RawValue>(*record.capabilities))
        .contains(capability);
}

// The longest name, in bytes, the folder takes (what statfs announces).
constexpr std::size_t kMaximumNameLength = 255;

// Refuses names that cannot be one path component: onReaddir adds "." and ".." itself, a "/" would
// split the name in two, and a NUL would cut it short at c_str(). Used both for names listed and
// for names about to be created.
bool isListableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Splits seconds since 1970 into whole seconds and nanoseconds: 1.25 gives 1 s and 250000000 ns.
timespec toTimespec(double seconds) {
    timespec time{};
    const auto whole = static_cast<std::time_t>(seconds);
    time.tv_sec = whole;
    time.tv_nsec = static_cast<long>((seconds - double(whole)) * 1e9);
    // The cast above rounds toward zero, so a date before 1970 leaves a negative fraction, which a
    // timespec may not hold. It is dropped: -1.25 gives -1 s and 0 ns.
    if (time.tv_nsec < 0) time.tv_nsec = 0;
    return time;
}

// The mount points in this process's mount namespace, unescaped.
std::set<std::string> mountPoints() {
    // Used by start() to find a mount left behind at the folder's own path.
    std::set<std::string> points;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        // The mount point is the fifth field of a line, so four spaces are stepped over. In "41 29
        // 0:38 / /home/a\040b rw", start ends at "/home/a\040b". A line with fewer fields is
        // skipped.
        std::size_t start = 0;
        for (int field = 0; field < 4 && start != std::string::npos; ++field) {
            start = line.find(' ', start);
            if (start != std::string::npos) ++start;
        }
        if (start == std::string::npos) continue;
        const auto end = line.find(' ', start);
        const std::string escaped = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string point;
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            // The kernel writes spaces, tabs, newlines and backslashes in a path as a backslash
            // and three octal digits: "\040" is 32, a space. Without decoding, a folder with a
            // space in its path would never match. A backslash not followed by three octal digits
            // is kept as it stands.
            if (escaped[i] == '\\' && i + 3 < escaped.size()) {
                const std::string octal = escaped.substr(i + 1, 3);
                if (octal.find_first_not_of("01234567") == std::string::npos) {
                    point += static_cast<char>(std::stoi(octal, nullptr, 8));
                    i += 3;
                    continue;
                }
            }
            point += escaped[i];
        }
        points.insert(point);
    }
    return points;
}

// Runs a program to its end; its exit status, or -1.
int runProgram(const std::vector<std::string>& arguments) {
    // The pointers lead into the strings of `arguments`, which outlive the call; posix_spawn wants
    // them non-const but does not write to them. The null pointer ends the list.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program's output and errors are thrown away; callers get only the exit status.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // A signal may interrupt the wait before the program has ended, so it is taken up again; this
    // also reaps the child.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by a signal has no exit status and gives -1, the same as one that could not
    // be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Looks through PATH's folders in turn, with a short default when PATH is not set. An empty entry,
// such as the middle one of "/usr/bin::/bin", is skipped rather than taken as the current folder.
bool programInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const auto end = folders.find(':', start);
        const auto folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Detaches whatever is mounted at `point` (a folder of a killed run among
// them); open files keep their mount until they are closed.
void detach(const std::filesystem::path& point) {
    // Root may unmount directly; other users need the fusermount3 helper. MNT_DETACH and -z mean
    // the same: the folder leaves the tree at once, even while busy. The result is not looked at,
    // so callers learn of the end through waitForEnd().
    if (::geteuid() == 0) {
        ::umount2(point.c_str(), MNT_DETACH);
    } else {
        runProgram({"fusermount3", "-u", "-z", "-q", point.string()});
    }
}

// libfuse's messages are kept, the last one explaining a failed mount.
thread_local std::string lastFuseMessage;
// Takes the place of libfuse's own logging. The text is kept per thread, so start() sees what
// libfuse said on its own thread during fuse_new and fuse_mount and not messages from another
// mount's loop. Text beyond 511 bytes is cut, and the "fuse: " in front is removed so that it
// reads well inside a report.
void keepFuseMessage(enum fuse_log_level, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    lastFuseMessage = text;
    while (!lastFuseMessage.empty() && (lastFuseMessage.back() == '\n' || lastFuseMessage.back() == ' ')) {
        lastFuseMessage.pop_back();
    }
    if (lastFuseMessage.rfind("fuse: ", 0) == 0) lastFuseMessage.erase(0, 6);
}

// close() may overwrite errno, which would lose the reason of the failure being handled.
int closeKeepingErrno(int fd) {
    const int saved = errno;
    const int result = ::close(fd);
    errno = saved;
    return result;
}

}  // namespace

// New contents of one item being written: staged in Staging/<uuid>, with the
// note Staging/<uuid>.item naming the item, shared by every handle of the
// item open meanwhile.  Handed over when its last handle is closed.
struct WriteSession {
    std::mutex mutex;
    std::string identifier;      // guarded by mutex
    std::string path;            // guarded by mutex: the place below the root, "/..."
    std::filesystem::path base;  // the contents the staging starts from (empty: none)
    std::filesystem::path staging;
    std::filesystem::path note;
    int fd = -1;                 // guarded by mutex: the staged file, once modified
    bool holdsCreation = false;  // guarded by mutex: a new file's creation waits for its last close
    bool discarded = false;      // guarded by mutex: the item was deleted here
    bool closed = false;         // guarded by mutex: its last handle is closed
    int handles = 0;             // guarded by the mount's mutex
};

// One open file: a descriptor of the contents it reads, and the write
// session it shares (when any).
struct OpenFile {
    std::string identifier;  // the item opened
    // Opened by openItem() from the kept contents, or from /dev/null when there are none to read.
    // Owned by this handle.
    int readFd = -1;
    bool writable = false;
    // Null for a reader that opened the item while nobody was writing it; such a reader goes on
    // with the contents it opened. A reader that joined a session shares it without being allowed
    // to write.
    std::shared_ptr<WriteSession> session;
    ~OpenFile() {
        if (readFd >= 0) ::close(readFd);
    }
    // The descriptor reads are served from.
    int readDescriptor() {
        // Switches from the old contents to the staged file as soon as one exists, so a handle
        // reads back what was written through another. The descriptor stays valid after the lock
        // is released: only the last leaveSession() closes it, and this handle still counts.
        if (session) {
            std::lock_guard lock(session->mutex);
            if (session->fd >= 0) return session->fd;
        }
        return readFd;
    }
};

class FuseFolders::Mount {
public:
    // Staging lies beside the folder and not in it: for a root /x/Files it is /x/Staging. Inside
    // the mount, writing to it would come back to these very handlers. It is worked out from the
    // member, as the parameter has been moved from by then; so `root` must stay declared before
    // `staging`.
    Mount(std::shared_ptr<FileProviderService> service, std::string domain, std::filesystem::path root,
          const Options& options)
        : service(std::move(service)),
          domain(std::move(domain)),
          root(std::move(root)),
          staging(this->root.parent_path() / "Staging"),
          options(options) {}

    ~Mount() {
        if (loop.joinable()) loop.join();
        stopInvalidating();
        if (fuse) {
            fuse_unmount(fuse);
            fuse_destroy(fuse);
        }
    }

    // Mounts the folder and starts serving it; throws std::runtime_error
    // with the reason when it cannot.
    void start();
    // Detaches the folder and waits up to `patience` for its loop to end
    // (it goes on while files of it are open); true when it has ended.
    bool unmount(std::chrono::milliseconds patience) {
        // The loop ends by itself once the kernel drops the mount, which it does when the last
        // open file is closed.
        detach(root);
        return waitForEnd(patience);
    }
    // With a patience of zero this only asks whether the loop has ended. May be called again after
    // it answered false.
    bool waitForEnd(std::chrono::milliseconds patience) {
        std::unique_lock lock(endMutex);
        return ended.wait_for(lock, patience, [&] { return loopEnded; });
    }

    // --- what the operations share ---
    ItemRecord lookup(const char* path);
    ItemIdentifier identifierAt(const char* path);
    void fill(struct stat* info, const ItemRecord& record);
    std::shared_ptr<WriteSession> activeSession(const std::string& identifier);
    // A new handle on the item's write session (made when there is none).
    std::shared_ptr<WriteSession> joinSession(const ItemRecord& record, const char* path,
                                              const std::filesystem::path& base);
    // Makes the staged file (a copy of the base unless `empty`).
    void stage(WriteSession& session, bool empty);
    void leaveSession(const std::shared_ptr<WriteSession>& session, const char* path);
    // The item was deleted here: what its open handles still write is
    // dropped at the last close, and nothing of it is kept for a restart.
    void discardSession(const std::string& identifier);
    void handOver(WriteSession& session);
    // A new file's creation, held while it was written, is handed over.
    void endCreationHold(const std::string& identifier);
    void recoverStaged();
    void raiseReadAhead();
    std::filesystem::path keptContents(const ItemRecord& record);

    // These five are fixed at construction, so libfuse's threads read them without a lock.
    const std::shared_ptr<FileProviderService> service;
    const std::string domain;
    const std::filesystem::path root;
    const std::filesystem::path staging;
    const Options options;
    // Everything in the folder is shown as owned by the user this process runs as.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();

    // The domain was removed: its open files hand over nothing any more.
    std::atomic<bool> domainRemoved{false};
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<WriteSession>> sessions;  // guarded by mutex
    // Sessions whose last handle was closed, while they are handed over.
    std::map<std::string, std::shared_ptr<WriteSession>> closing;  // guarded by mutex
    // The kept contents each item was last opened from, so that unchanged
    // contents keep their pages cached.
    std::map<std::string, std::string> lastOpened;  // guarded by mutex

    // --- what the kernel keeps ---
    // The place the kernel was last given for each item (names and
    // attributes it keeps for Options::cacheTimeout), so that a change of
    // the item made elsewhere invalidates exactly that place, at once.
    void remember(const std::string& place, const std::string& identifier);
    void forget(const std::string& place);
    void moved(const std::string& from, const std::string& to);
    // Queues the places of these items for invalidation (never in the path
    // of a file-system operation: the kernel may wait on that operation).
    void changed(const std::vector<std::string>& identifiers);
    void startInvalidating();
    void stopInvalidating();

    std::mutex keptMutex;
    std::unordered_map<std::string, std::string> placeOf;  // guarded by keptMutex: identifier -> place
    std::unordered_map<std::string, std::string> itemAt;   // guarded by keptMutex: place -> identifier
    std::vector<std::string> stale;                        // guarded by keptMutex: places to invalidate
    bool invalidatorStopping = false;                      // guarded by keptMutex
    std::condition_variable staleChanged;
    std::thread invalidator;

    // Set by start() before the loop thread exists, and null when mounting failed, so the
    // destructor knows whether there is something to unmount.
    struct fuse* fuse = nullptr;
    std::thread loop;
    // Apart from `mutex`, so waiting for the loop's end does not get in the way of handlers still
    // running.
    std::mutex endMutex;
    std::condition_variable ended;
    bool loopEnded = false;  // guarded by endMutex
};

namespace {

// Works only inside a libfuse callback, where a context exists. The pointer is the one onInit()
// returned.
FuseFolders::Mount& self() { return *static_cast<FuseFolders::Mount*>(fuse_get_context()->private_data); }
// The OpenFile that openItem() stored in `fh`. It stays owned by `fh` until onRelease() or
// onTruncate() puts it in a unique_ptr.
OpenFile* handle(fuse_file_info* info) { return reinterpret_cast<OpenFile*>(info->fh); }

}  // namespace

ItemIdentifier FuseFolders::Mount::identifierAt(const char* path) {
    // libfuse gives places as "/a/b". The leading slash has to go before joining, since a path
    // joined with an absolute one is replaced by it: root / "/a/b" would be just "/a/b".
    const std::string_view place(path);
    if (place.empty() || place == "/") return ItemIdentifier::rootContainer();
    try {
        auto [identifier, owner] = service->identifierForUserVisibleFile(root / std::string(place.substr(1)));
        // The service looks through its domains by path; an item of another domain does not exist
        // as far as this mount is concerned.
        if (owner != domain) throw posix(ENOENT);
        return identifier;
    } catch (const foundation::Error& error) {
        // A missing file is reported the same way as in lookup(), as a POSIX error; other errors
        // pass on as they are.
        if (error.domain() == foundation::NSCocoaErrorDomain && error.code() == 4) throw posix(ENOENT);
        throw;
    }
}

// Handlers that work on an existing item start here. A place without an item throws ENOENT, so a
// record returned is always usable.
ItemRecord FuseFolders::Mount::lookup(const char* path) {
    const auto identifier = identifierAt(path);
    auto record = service->item(domain, identifier);
    if (record) return *record;
    // The root must be there even when the service has no record of it, or the mount itself could
    // not be looked at. A plain folder record, its own parent, is made for it.
    if (identifier.rawValue() != kRoot) throw posix(ENOENT);
    ItemRecord rootRecord;
    rootRecord.identifier = kRoot;
    rootRecord.parent = kRoot;
    rootRecord.contentType = ContentType::folder().identifier();
    return rootRecord;
}

// The file the item's contents are kept in, when they are current: the
// user's own contents while they wait to be handed over, else a download of
// the item's present version (a pending rename or move alone does not make
// the kept file the user's).
std::filesystem::path FuseFolders::Mount::keptContents(const ItemRecord& record) {
    // An empty path means that nothing current is kept. If version 1 was downloaded and the record
    // now says version 2, the old file is still there but is not used, unless it holds the user's
    // own contents.
    if (!record.contentsPath) return {};
    if (record.hasLocalContents() || (record.downloaded && record.downloadedVersion == record.contentVersion)) {
        return *record.contentsPath;
    }
    return {};
}

void FuseFolders::Mount::fill(struct stat* info, const ItemRecord& record) {
    std::memset(info, 0, sizeof *info);
    info->st_uid = uid;
    info->st_gid = gid;
    const double date = record.contentModificationDate.value_or(record.creationDate.value_or(0));
    info->st_mtim = toTimespec(date);
    info->st_atim = info->st_mtim;
    info->st_ctim = info->st_mtim;
    info->st_blksize = 1 << 20;
    if (record.isFolder()) {
        info->st_mode = S_IFDIR | (allows(record, ItemCapability::allowsAddingSubItems) ? 0755 : 0555);
        info->st_nlink = 2;
        return;
    }
    info->st_mode = S_IFREG | (allows(record, ItemCapability::allowsWriting) ? 0644 : 0444);
    info->st_nlink = 1;
    info->st_size = record.documentSize.value_or(0);
    // Local contents tell the size and date better than the record does.
    struct stat local {};
    bool haveLocal = false;
    if (auto session = activeSession(record.identifier)) {
        std::lock_guard lock(session->mutex);
        haveLocal = session->fd >= 0 && ::fstat(session->fd, &local) == 0;
    }
    if (!haveLocal) {
        const auto kept = keptContents(record);
        haveLocal = !kept.empty() && ::stat(kept.c_str(), &local) == 0;
        // The date is the record's (a date set on the file included).
        if (haveLocal) local.st_mtim = info->st_mtim;
    }
    if (haveLocal) {
        info->st_size = local.st_size;
        info->st_mtim = local.st_mtim;
        info->st_ctim = local.st_mtim;
    }
    info->st_blocks = (info->st_size + 511) / 512;
}

// Null when nobody is writing the item. The pointer returned keeps the session alive but does not
// count as a handle.
std::shared_ptr<WriteSession> FuseFolders::Mount::activeSession(const std::string& identifier) {
    std::lock_guard lock(mutex);
    auto found = sessions.find(identifier);
    return found == sessions.end() ? nullptr : found->second.lock();
}

// Each call must be matched by one leaveSession(). Only the first handle's `path` and `base` are
// used; later ones share them. Nothing is written to disk yet, so opening a file for writing and
// closing it unchanged leaves no trace.
std::shared_ptr<WriteSession> FuseFolders::Mount::joinSession(const ItemRecord& record, const char* path,
                                                              const std::filesystem::path& base) {
    std::lock_guard lock(mutex);
    auto& slot = sessions[record.identifier];
    auto session = slot.lock();
    if (!session) {
        session = std::make_shared<WriteSession>();
        session->identifier = record.identifier;
        session->path = path;
        session->base = base;
        // A random name keeps sessions apart, including later sessions of the same item.
        const auto name = foundation::UUID::random().uuidString();
        session->staging = staging / name;
        session->note = staging / (name + ".item");
        slot = session;
    }
    ++session->handles;
    return session;
}

// Does nothing once the file is staged, so callers may call it before each change. Throws a POSIX
// error on failure, with session.fd still -1.
void FuseFolders::Mount::stage(WriteSession& session, bool empty) {
    // Called with session.mutex held.
    if (session.fd >= 0) return;
    ::mkdir(staging.c_str(), 0700);
    // O_EXCL insists on a new file, so contents staged earlier are never written over; mode 0600
    // keeps them to the user.
    const int fd = ::open(session.staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw posix(errno);
    // When the contents are about to be emptied, copying the old ones would be wasted work.
    if (!empty && !session.base.empty()) {
        const int from = ::open(session.base.c_str(), O_RDONLY | O_CLOEXEC);
        if (from < 0) {
            const int saved = errno;
            ::close(fd);
            throw posix(saved);
        }
        for (;;) {
            // Null offsets make both descriptors move on by what was copied, and one call may copy
            // less than asked, so it is repeated until it answers 0. A 2.5 GiB file takes at least
            // four calls: 1, 1 and 0.5 GiB, then the 0.
            const ssize_t copied = ::copy_file_range(from, nullptr, fd, nullptr, 1 << 30, 0);
            if (copied > 0) continue;
            if (copied == 0) break;
            // Across file systems or where it is not offered: plain copies.
            char buffer[1 << 16];
            // Goes on from where copy_file_range stopped, as both descriptors stand just after the
            // bytes it managed to copy.
            ssize_t got = 0;
            while ((got = ::read(from, buffer, sizeof buffer)) > 0) {
                // A write that takes only part of the buffer counts as a failure: a staged file
                // with a gap must never be handed over.
                if (::write(fd, buffer, std::size_t(got)) != got) {
                    got = -1;
                    break;
                }
            }
            if (got < 0) {
                const int saved = errno ? errno : EIO;
                closeKeepingErrno(from);
                ::close(fd);
                throw posix(saved);
            }
            break;
        }
        ::close(from);
    }
    // The note comes once the staged file holds the old contents whole: a
    // kill in the middle of the copy leaves a staged file without a note,
    // which is dropped at the next mount, never a half copy handed over.
    // A deleted item's contents need none.
    if (!session.discarded) {
        // What recoverStaged() needs after a restart: the identifier to hand over to, and the
        // place in case the identifier no longer stands for the item.
        const nlohmann::json note = {{"identifier", session.identifier}, {"path", session.path}};
        const std::string text = note.dump();
        const int noteFd = ::open(session.note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool written = noteFd >= 0 && ::write(noteFd, text.data(), text.size()) == ssize_t(text.size());
        // Taken before close() can change it.
        const int saved = errno;
        if (noteFd >= 0) ::close(noteFd);
        // Contents without a note would be lost at a restart, so the change is refused instead.
        // Both files are removed, which also lets a later attempt create the staged file anew.
        if (!written) {
            ::close(fd);
            std::error_code ignored;
            std::filesystem::remove(session.staging, ignored);
            std::filesystem::remove(session.note, ignored);
            throw posix(saved ? saved : EIO);
        }
    }
    // Set last: from here on readers, fill() and the hand-over take the staged file as the item's
    // contents.
    session.fd = fd;
}

// Called after the service has accepted the deletion. The staged file stays for the handles still
// open, and the last leaveSession() removes it. Without a session there is nothing to do.
void FuseFolders::Mount::discardSession(const std::string& identifier) {
    std::shared_ptr<WriteSession> session;
    {
        std::lock_guard lock(mutex);
        auto found = sessions.find(identifier);
        if (found != sessions.end()) session = found->second.lock();
    }
    if (!session) return;
    std::lock_guard lock(session->mutex);
    // Also keeps a later stage() from writing a note, so a first write after the deletion leaves
    // nothing that a restart would hand over.
    session->discarded = true;
    std::error_code ignored;
    std::filesystem::remove(session->note, ignored);
}

// leaveSession() calls it with the session's mutex held; recoverStaged() uses a session no other
// thread knows. It throws when the service refuses or the item cannot be found.
void FuseFolders::Mount::handOver(WriteSession& session) {
    // The item may have a new identifier (a new item the extension has
    // answered for): then its place names it.
    ItemIdentifier identifier(session.identifier);
    // Say a file was created under one identifier and the service has since given it another: the
    // old one finds nothing, and the path the session last had leads to the new one.
    if (!service->item(domain, identifier) && !session.path.empty()) {
        identifier = identifierAt(session.path.c_str());
    }
    // The note goes only after this has returned. If it throws, the staged file and its note both
    // stay, and recoverStaged() can try again.
    service->keepLocalChange(domain, identifier, session.staging);
    std::error_code ignored;
    std::filesystem::remove(session.note, ignored);
}

void FuseFolders::Mount::leaveSession(const std::shared_ptr<WriteSession>& session, const char* path) {
    {
        std::lock_guard lock(mutex);
        if (path) {
            std::lock_guard sessionLock(session->mutex);
            session->path = path;
        }
        if (--session->handles > 0) return;
        auto found = sessions.find(session->identifier);
        if (found != sessions.end() && found->second.lock() == session) sessions.erase(found);
        closing[session->identifier] = session;
    }
    struct Closed {
        FuseFolders::Mount& mount;
        const std::shared_ptr<WriteSession>& session;
        ~Closed() {
            std::lock_guard lock(mount.mutex);
            auto found = mount.closing.find(session->identifier);
            if (found != mount.closing.end() && found->second == session) mount.closing.erase(found);
        }
    } closed{*this, session};
    std::lock_guard lock(session->mutex);
    session->closed = true;
    if (session->fd >= 0) {
        ::close(session->fd);
        session->fd = -1;
        if (domainRemoved) {
            // Kept with the removed domain's dirty contents, or gone with it.
        } else if (session->discarded) {
            // Written to after it was deleted here (a temporary file, say):
            // nothing to hand over.
            std::error_code ignored;
            std::filesystem::remove(session->staging, ignored);
            std::filesystem::remove(session->note, ignored);
        } else {
            try {
                handOver(*session);
            } catch (...) {
                // Kept with its note: handed over when the folder is mounted again.
                std::cerr << "orvane-fileproviderd: the new contents of " << root.string() << session->path
                          << " are kept for later: " << describe(foundation::toError(std::current_exception()))
                          << '\n';
            }
        }
    }
    if (session->holdsCreation && !domainRemoved) endCreationHold(session->identifier);
}

void FuseFolders::Mount::endCreationHold(const std::string& identifier) {
    try {
        service->endLocalWriting(domain, ItemIdentifier(identifier));
    } catch (...) {
        // The domain is gone or stopped: nothing waits any longer.
    }
}

// Staged contents of an earlier run (killed before it handed them over) are
// handed over now.
void FuseFolders::Mount::recoverStaged() {
    // Failures of file operations here are passed over with error codes: leftovers that cannot be
    // handled should not keep the folder from being mounted.
    std::error_code error;
    if (!std::filesystem::is_directory(staging, error)) return;
    std::vector<std::filesystem::path> notes;
    std::set<std::filesystem::path> staged;
    // Sorts the folder into notes and staged files. What is still in `staged` once the notes have
    // been gone through has no note.
    for (const auto& entry : std::filesystem::directory_iterator(staging, error)) {
        if (entry.path().extension() == ".item") {
            notes.push_back(entry.path());
        } else {
            staged.insert(entry.path());
        }
    }
    for (const auto& notePath : notes) {
        auto file = notePath;
        // Drops ".item", which leaves the name stage() gave the contents.
        file.replace_extension();
        // Taken off the list even if handing over fails below, so that the last loop does not
        // delete contents that are still wanted.
        staged.erase(file);
        // A note whose contents are gone has nothing to hand over.
        if (!std::filesystem::exists(file, error)) {
            std::filesystem::remove(notePath, error);
            continue;
        }
        std::ifstream in(notePath);
        // Parsing is told not to throw: an unreadable note gives a value that is not an object,
        // and so an empty identifier and place.
        const auto note = nlohmann::json::parse(in, nullptr, false);
        WriteSession session;
        session.identifier = note.is_object() ? note.value("identifier", "") : "";
        session.path = note.is_object() ? note.value("path", "") : "";
        session.staging = file;
        session.note = notePath;
        try {
            handOver(session);
        } catch (...) {
            std::cerr << "orvane-fileproviderd: contents written to " << root.string() << session.path
                      << " before the service ended are kept in " << file.string() << ": "
                      << describe(foundation::toError(std::current_exception())) << '\n';
        }
    }
    // Staged files without a note were never written to.
    for (const auto& file : staged) std::filesystem::remove(file, error);
}

// --- what the kernel keeps ---

namespace {
// The places remembered at most; past it every one is invalidated and the
// remembering starts over, so that memory stays bounded.
constexpr std::size_t kMaximumRememberedPlaces = 200000;
}  // namespace

void FuseFolders::Mount::remember(const std::string& place, const std::string& identifier) {
    std::lock_guard lock(keptMutex);
    auto [at, added] = placeOf.try_emplace(identifier, place);
    if (!added && at->second == place) return;
    if (!added) {
        itemAt.erase(at->second);
        stale.push_back(at->second);  // the kernel may still hold the older place
        at->second = place;
    }
    if (auto other = itemAt.find(place); other != itemAt.end() && other->second != identifier) {
        placeOf.erase(other->second);
    }
    itemAt[place] = identifier;
    if (placeOf.size() > kMaximumRememberedPlaces) {
        for (auto& [kept, item] : itemAt) stale.push_back(kept);
        placeOf.clear();
        itemAt.clear();
    }
    if (!stale.empty()) staleChanged.notify_one();
}

void FuseFolders::Mount::forget(const std::string& place) {
    std::lock_guard lock(keptMutex);
    auto found = itemAt.find(place);
    if (found == itemAt.end()) return;
    placeOf.erase(found->second);
    itemAt.erase(found);
}

void FuseFolders::Mount::moved(const std::string& from, const std::string& to) {
    std::lock_guard lock(keptMutex);
    // The place itself and every place below it.
    const std::string below = from + "/";
    std::vector<std::pair<std::string, std::string>> renamed;
    for (auto it = itemAt.begin(); it != itemAt.end();) {
        if (it->first == from || it->first.compare(0, below.size(), below) == 0) {
            renamed.emplace_back(to + it->first.substr(from.size()), it->second);
            it = itemAt.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [place, identifier] : renamed) {
        placeOf[identifier] = place;
        itemAt[place] = identifier;
    }
}

void FuseFolders::Mount::changed(const std::vector<std::string>& identifiers) {
    std::lock_guard lock(keptMutex);
    const std::size_t before = stale.size();
    for (const auto& identifier : identifiers) {
        auto found = placeOf.find(identifier);
        if (found == placeOf.end()) continue;
        stale.push_back(found->second);
        // The folder holding it lists it (the kernel may keep that listing).
        const auto slash = found->second.rfind('/');
        if (found->second != "/") stale.push_back(slash == 0 ? std::string("/") : found->second.substr(0, slash));
        itemAt.erase(found->second);
        placeOf.erase(found);
    }
    if (stale.size() != before) staleChanged.notify_one();
}

void FuseFolders::Mount::startInvalidating() {
    invalidator = std::thread([this] {
        std::unique_lock lock(keptMutex);
        for (;;) {
            staleChanged.wait(lock, [&] { return invalidatorStopping || !stale.empty(); });
            if (invalidatorStopping) return;
            std::vector<std::string> places;
            places.swap(stale);
            lock.unlock();
            // The names and attributes the kernel keeps of each place go:
            // it asks again at its next use.
            for (const auto& place : places) fuse_invalidate_path(fuse, place.c_str());
            lock.lock();
        }
    });
}

void FuseFolders::Mount::stopInvalidating() {
    {
        std::lock_guard lock(keptMutex);
        invalidatorStopping = true;
    }
    staleChanged.notify_all();
    if (invalidator.joinable()) invalidator.join();
}

// --- the operations ---

namespace {

void* onInit(fuse_conn_info* connection, fuse_config* config) {
    auto& mount = self();
    config->entry_timeout = mount.options.cacheTimeout;
    config->attr_timeout = mount.options.cacheTimeout;
    config->negative_timeout = 0;
    // An unlinked open file is gone at once (not renamed to a hidden name).
    config->hard_remove = 1;
    config->use_ino = 0;
    config->kernel_cache = 0;
    config->auto_cache = 0;
    if (connection->capable & FUSE_CAP_SPLICE_WRITE) connection->want |= FUSE_CAP_SPLICE_WRITE;
    if (connection->capable & FUSE_CAP_SPLICE_MOVE) connection->want |= FUSE_CAP_SPLICE_MOVE;
    if (connection->capable & FUSE_CAP_SPLICE_READ) connection->want |= FUSE_CAP_SPLICE_READ;
    // Listings come with every entry's attributes, each time.
    if (connection->capable & FUSE_CAP_READDIRPLUS) {
        connection->want |= FUSE_CAP_READDIRPLUS;
        connection->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    }
    // Requests of up to 1 MiB (the kernel's read-ahead decides what reads
    // ask for; Mount::start raises it where it may).
    connection->max_write = 1 << 20;
    return &mount;
}

int onGetattr(const char* path, struct stat* info, fuse_file_info* opened) {
    return guarded([&] {
        auto& mount = self();
        // An open file is the item it was opened on, whatever its place
        // names meanwhile (the kernel asks so right after a create).
        std::optional<ItemRecord> record;
        if (opened && handle(opened)) record = mount.service->item(mount.domain, ItemIdentifier(handle(opened)->identifier));
        if (!record) {
            if (!path) return -ENOENT;
            record = mount.lookup(path);
        }
        mount.fill(info, *record);
        if (path) mount.remember(path, record->identifier);
        return 0;
    });
}

int onAccess(const char* path, int mode) {
    return guarded([&] {
        auto& mount = self();
        const auto record = mount.lookup(path);
        // Writing means adding items for a folder and changing contents for a file. Reading is not
        // refused here; openItem() and onReaddir() check it.
        if ((mode & W_OK) && !allows(record, record.isFolder() ? ItemCapability::allowsAddingSubItems
                                                                : ItemCapability::allowsWriting)) {
            return -EACCES;
        }
        // Files are never executable, in keeping with the modes fill() gives; for a folder, X
        // means that it may be entered.
        if ((mode & X_OK) && !record.isFolder()) return -EACCES;
        return 0;
    });
}

// An open folder: its entries as they were when it was opened, served
// from there by offset, so that each entry is handed to the kernel with its
// attributes one by one (which is what lets the kernel keep them) and the
// folder is read from the item table once per open.
// Taken from the item table at each read from the start (rewinddir
// included); the kernel asks only when it keeps no listing of the folder.
struct OpenFolder {
    std::string place;  // "/..." of the folder, "/" for the root
    std::string identifier;
    std::vector<ItemRecord> children;
    bool read = false;  // entries were handed out since the children were taken
};

void takeChildren(FuseFolders::Mount& mount, OpenFolder& open) {
    open.children.clear();
    open.read = false;
    // In name order: a name taken twice follows itself.
    for (auto& child : mount.service->children(mount.domain, ItemIdentifier(open.identifier))) {
        if (!isListableName(child.filename)) continue;
        if (!open.children.empty() && open.children.back().filename == child.filename) continue;
        open.children.push_back(std::move(child));
    }
    open.children.shrink_to_fit();
}

int onOpendir(const char* path, fuse_file_info* info) {
    return guarded([&] {
        auto& mount = self();
        const auto folder = mount.lookup(path);
        if (!folder.isFolder()) return -ENOTDIR;
        if (!allows(folder, ItemCapability::allowsContentEnumerating)) return -EACCES;
        auto open = std::make_unique<OpenFolder>();
        open->place = path;
        open->identifier = folder.identifier;
        // The kernel may keep the listing from one open to the next; a change
        // of the folder made elsewhere invalidates it (Mount::changed), one
        // made here the kernel itself.
        info->cache_readdir = 1;
        info->keep_cache = 1;
        // Taken now, so that a folder that cannot be listed fails its open.
        takeChildren(mount, *open);
        mount.remember(path, folder.identifier);
        info->fh = reinterpret_cast<uint64_t>(open.release());
        return 0;
    });
}

int onReleasedir(const char*, fuse_file_info* info) {
    delete reinterpret_cast<OpenFolder*>(info->fh);
    return 0;
}

int onReaddir(const char*, void* buffer, fuse_fill_dir_t fill, off_t offset, fuse_file_info* info,
              fuse_readdir_flags flags) {
    return guarded([&] {
        auto& mount = self();
        auto& open = *reinterpret_cast<OpenFolder*>(info->fh);
        if (offset == 0 && open.read) takeChildren(mount, open);
        open.read = true;
        const bool plus = flags & FUSE_READDIR_PLUS;
        const std::string prefix = open.place == "/" ? std::string("/") : open.place + "/";
        // Offsets: 1 after ".", 2 after "..", 3 + i after the child i.
        for (auto next = std::max<off_t>(offset, 0); next < off_t(open.children.size()) + 2; ++next) {
            if (next < 2) {
                if (fill(buffer, next == 0 ? "." : "..", nullptr, next + 1, fuse_fill_dir_flags(0)) != 0) break;
                continue;
            }
            const auto& child = open.children[std::size_t(next - 2)];
            struct stat attributes {};
            if (plus) mount.fill(&attributes, child);
            if (fill(buffer, child.filename.c_str(), plus ? &attributes : nullptr, next + 1,
                     plus ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags(0)) != 0) {
                break;
            }
            if (plus) mount.remember(prefix + child.filename, child.identifier);
        }
        return 0;
    });
}

int openItem(const char* path, fuse_file_info* info, const ItemRecord& record, bool created) {
    auto& mount = self();
    const int mode = info->flags & O_ACCMODE;
    const bool writing = mode != O_RDONLY;
    const bool truncating = writing && (info->flags & O_TRUNC);
    if (record.isFolder()) return -EISDIR;
    if (writing && !created && !allows(record, ItemCapability::allowsWriting)) return -EACCES;
    if (!writing && !allows(record, ItemCapability::allowsReading)) return -EACCES;

    auto file = std::make_unique<OpenFile>();
    file->identifier = record.identifier;
    file->writable = writing;
    auto session = mount.activeSession(record.identifier);
    std::filesystem::path contents;
    // Contents are needed unless the file is new, emptied or empty.
    const bool empty = created || truncating ||
                       (record.documentSize.value_or(-1) == 0 && mount.keptContents(record).empty());
    // An item being written is read from the contents its writer started from.
    if (!empty) contents = session ? session->base : mount.service->contents(mount.domain, ItemIdentifier(record.identifier));
    if (!contents.empty()) {
        file->readFd = ::open(contents.c_str(), O_RDONLY | O_CLOEXEC);
        if (file->readFd < 0) return -errno;
    } else {
        file->readFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (file->readFd < 0) return -errno;
    }
    if (writing || session) {
        file->session = mount.joinSession(record, path, contents);
        if (truncating) {
            // Emptied now: an empty staged file, or the staged one emptied.
            int failure = 0;
            {
                std::lock_guard lock(file->session->mutex);
                try {
                    if (file->session->fd >= 0) {
                        if (::ftruncate(file->session->fd, 0) != 0) failure = errno;
                    } else {
                        mount.stage(*file->session, true);
                    }
                } catch (...) {
                    failure = errnoFor(foundation::toError(std::current_exception()));
                }
            }
            if (failure) {
                mount.leaveSession(file->session, nullptr);
                return -failure;
            }
        }
        info->keep_cache = 0;
    } else {
        // Unchanged kept contents keep their cached pages.
        std::lock_guard lock(mount.mutex);
        auto& last = mount.lastOpened[record.identifier];
        info->keep_cache = last == contents.string() ? 1 : 0;
        last = contents.string();
        if (mount.lastOpened.size() > 100000) mount.lastOpened.clear();
    }
    info->fh = reinterpret_cast<uint64_t>(file.release());
    return 0;
}

int onOpen(const char* path, fuse_file_info* info) {
    return guarded([&] {
        auto& mount = self();
        return openItem(path, info, mount.lookup(path), false);
    });
}

// The parent's identifier and the new name of a place.
std::pair<ItemRecord, std::string> parentAndName(FuseFolders::Mount& mount, const char* path) {
    const std::string place(path);
    // "/a/b.txt" splits into the parent "/a" and the name "b.txt"; for "/b.txt" the slash is at 0
    // and the parent is "/".
    const auto slash = place.rfind('/');
    const std::string name = place.substr(slash + 1);
    if (!isListableName(name)) throw posix(EINVAL);
    // A new name must be one the service can carry: at most the length the
    // folder announces, and text (a name that is not UTF-8 could never be
    // handed over, and would hold up every change made after it).
    if (name.size() > kMaximumNameLength) throw posix(ENAMETOOLONG);
    try {
        // Called only for the exception it throws on text that is not UTF-8; the name goes on as
        // it was given.
        foundation::normalizedNFC(name);
    } catch (const foundation::UnicodeError&) {
        throw posix(EILSEQ);
    }
    const std::string parentPlace = slash == 0 ? "/" : place.substr(0, slash);
    auto parent = mount.lookup(parentPlace.c_str());
    if (!parent.isFolder()) throw posix(ENOTDIR);
    return {parent, name};
}

int onCreate(const char* path, mode_t, fuse_file_info* info) {
    return guarded([&] {
        auto& mount = self();
        auto [parent, name] = parentAndName(mount, path);
        const auto record =
            mount.service->createLocalItem(mount.domain, ItemIdentifier(parent.identifier), name, false, true);
        // Its creation is handed over at its last close, with what was
        // written.  A create that fails hands nothing over.
        auto undo = [&] {
            try {
                mount.service->deleteLocalItem(mount.domain, ItemIdentifier(record.identifier));
            } catch (...) {
            }
            mount.endCreationHold(record.identifier);
        };
        int result = -EIO;
        try {
            result = openItem(path, info, record, true);
        } catch (...) {
            undo();
            throw;
        }
        if (result != 0) {
            undo();
        } else if (auto* file = handle(info); file->session) {
            std::lock_guard lock(file->session->mutex);
            file->session->holdsCreation = true;
        } else {
            mount.endCreationHold(record.identifier);
        }
        return result;
    });
}

int onMkdir(const char* path, mode_t) {
    return guarded([&] {
        auto& mount = self();
        auto [parent, name] = parentAndName(mount, path);
        mount.service->createLocalItem(mount.domain, ItemIdentifier(parent.identifier), name, true);
        return 0;
    });
}

int onUnlink(const char* path) {
    return guarded([&] {
        auto& mount = self();
        const auto record = mount.lookup(path);
        if (record.isFolder()) return -EISDIR;
        mount.service->deleteLocalItem(mount.domain, ItemIdentifier(record.identifier));
        mount.discardSession(record.identifier);
        mount.forget(path);
        return 0;
    });
}

int onRmdir(const char* path) {
    return guarded([&] {
        auto& mount = self();
        const auto record = mount.lookup(path);
        if (!record.isFolder()) return -ENOTDIR;
        if (record.identifier == kRoot) return -EBUSY;
        if (!mount.service->children(mount.domain, ItemIdentifier(record.identifier)).empty()) return -ENOTEMPTY;
        mount.service->deleteLocalItem(mount.domain, ItemIdentifier(record.identifier));
        mount.forget(path);
        return 0;
    });
}

int onRename(const char* from, const char* to, unsigned int flags) {
    return guarded([&] {
        auto& mount = self();
        if (flags & RENAME_EXCHANGE) return -EINVAL;
        const auto record = mount.lookup(from);
        if (record.identifier == kRoot) return -EBUSY;
        auto [parent, name] = parentAndName(mount, to);
        std::optional<ItemRecord> target;
        try {
            target = mount.lookup(to);
        } catch (const foundation::Error& error) {
            if (errnoFor(error) != ENOENT) throw;
        }
        if (target) {
            if (target->identifier == record.identifier) return 0;
            if (flags & RENAME_NOREPLACE) return -EEXIST;
            if (record.isFolder() && !target->isFolder()) return -ENOTDIR;
            if (!record.isFolder() && target->isFolder()) return -EISDIR;
            if (target->isFolder() &&
                !mount.service->children(mount.domain, ItemIdentifier(target->identifier)).empty()) {
                return -ENOTEMPTY;
            }
        }
        // A replaced target goes only with a move that is allowed.
        mount.service->moveLocalItem(mount.domain, ItemIdentifier(record.identifier), ItemIdentifier(parent.identifier),
                                     name, target ? std::optional(ItemIdentifier(target->identifier)) : std::nullopt);
        if (target) mount.discardSession(target->identifier);
        mount.forget(to);
        mount.moved(from, to);
        return 0;
    });
}

int onReadBuf(const char*, fuse_bufvec** result, size_t size, off_t offset, fuse_file_info* info) {
    // Answers with a descriptor and a position instead of bytes, and libfuse fetches the data.
    // libfuse releases the vector with free(), so it has to come from malloc.
    auto* vector = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
    if (!vector) return -ENOMEM;
    *vector = FUSE_BUFVEC_INIT(size);
    // FD_SEEK makes libfuse read at `pos` and not at the descriptor's own position, which handles
    // sharing the staged file would otherwise move for one another.
    vector->buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    vector->buf[0].fd = handle(info)->readDescriptor();
    vector->buf[0].pos = offset;
    *result = vector;
    return 0;
}

int onWrite(const char*, const char* data, size_t size, off_t offset, fuse_file_info* info) {
    return guarded([&] {
        auto& mount = self();
        auto* file = handle(info);
        // A reader that joined a session has one too, so `writable` must be asked as well.
        if (!file->session || !file->writable) return -EBADF;
        std::lock_guard lock(file->session->mutex);
        // The first write copies the old contents, so the bytes around the written range stay;
        // later writes find the file staged. After an open with O_TRUNC the empty staged file is
        // already there.
        mount.stage(*file->session, false);
        const ssize_t written = ::pwrite(file->session->fd, data, size, offset);
        return written < 0 ? -errno : int(written);
    });
}

int onTruncate(const char* path, off_t size, fuse_file_info* info) {
    return guarded([&] {
        auto& mount = self();
        if (info && handle(info)->session) {
            auto& session = *handle(info)->session;
            std::lock_guard lock(session.mutex);
            // A new size of 0 needs no copy of the old contents. Cutting 10 bytes to 4 copies the
            // 10 first; growing fills the new end with zeros.
            mount.stage(session, size == 0);
            return ::ftruncate(session.fd, size) == 0 ? 0 : -errno;
        }
        // truncate(2) by name: a write session of its own.
        fuse_file_info opened{};
        // O_TRUNC for size 0 lets openItem() skip fetching contents that would be thrown away.
        opened.flags = size == 0 ? O_WRONLY | O_TRUNC : O_WRONLY;
        const int status = openItem(path, &opened, mount.lookup(path), false);
        if (status != 0) return status;
        std::unique_ptr<OpenFile> file(handle(&opened));
        int result = 0;
        {
            std::lock_guard lock(file->session->mutex);
            try {
                mount.stage(*file->session, size == 0);
                if (::ftruncate(file->session->fd, size) != 0) result = -errno;
            } catch (...) {
                // Caught here so that leaveSession() below is reached in any case; otherwise the
                // handle count would never return to 0.
                result = -errnoFor(foundation::toError(std::current_exception()));
            }
        }
        // With no other handle open, this hands the shortened contents over at once.
        mount.leaveSession(file->session, path);
        return result;
    });
}

int onRelease(const char* path, fuse_file_info* info) {
    // Takes the OpenFile back from `fh`. libfuse calls this once per open, after the last
    // duplicate of the descriptor is closed. The read descriptor is closed on return, after the
    // session has been left.
    std::unique_ptr<OpenFile> file(handle(info));
    if (file->session) self().leaveSession(file->session, path);
    return 0;
}

int onFsync(const char*, int dataOnly, fuse_file_info* info) {
    auto* file = handle(info);
    if (!file->session) return 0;
    std::lock_guard lock(file->session->mutex);
    // Nothing staged means nothing to bring to disk. Otherwise only the staged file is synced; the
    // hand-over still waits for the last close.
    if (file->session->fd < 0) return 0;
    return (dataOnly ? ::fdatasync(file->session->fd) : ::fsync(file->session->fd)) == 0 ? 0 : -errno;
}

// A file's modification date (touch, cp -p, rsync -a) is kept and goes to
// the service with its contents: a file being written takes it on its
// staged contents, handed over at its last close; any other file's go again
// with it.  Access times and folders' dates are accepted and not kept.
int onUtimens(const char* path, const timespec* times, fuse_file_info* info) {
    return guarded([&] {
        auto& mount = self();
        const auto record = mount.lookup(path);
        timespec modified{0, UTIME_NOW};
        if (times) modified = times[1];
        if (record.isFolder() || modified.tv_nsec == UTIME_OMIT) return 0;
        if (modified.tv_nsec == UTIME_NOW) ::clock_gettime(CLOCK_REALTIME, &modified);
        auto session = info && handle(info)->session ? handle(info)->session : mount.activeSession(record.identifier);
        if (!session) {
            // Closed just now: once handed over, the date goes to the service.
            std::lock_guard lock(mount.mutex);
            if (auto found = mount.closing.find(record.identifier); found != mount.closing.end()) session = found->second;
        }
        if (session) {
            std::lock_guard lock(session->mutex);
            if (!session->closed && !session->discarded) {
                mount.stage(*session, false);
                const timespec both[2] = {{0, UTIME_OMIT}, modified};
                return ::futimens(session->fd, both) == 0 ? 0 : -errno;
            }
        }
        mount.service->setLocalModificationDate(mount.domain, ItemIdentifier(record.identifier),
                                                double(modified.tv_sec) + double(modified.tv_nsec) / 1e9);
        return 0;
    });
}

// Modes and owners are the service's: accepted and left as they are.
int onChmod(const char* path, mode_t, fuse_file_info*) {
    return guarded([&] {
        self().lookup(path);
        return 0;
    });
}
int onChown(const char* path, uid_t, gid_t, fuse_file_info*) { return onChmod(path, 0, nullptr); }

int onStatfs(const char*, struct statvfs* info) {
    auto& mount = self();
    // Asks the file system that holds the folder's parent. Asking about the folder itself would
    // come back to this handler.
    if (::statvfs(mount.root.parent_path().c_str(), info) != 0) return -errno;
    info->f_namemax = kMaximumNameLength;
    return 0;
}

std::map<std::string, std::string> resourceAttributes(FuseFolders::Mount& mount, const char* path) {
    const std::string place(path);
    const auto values = mount.service->resourceValues(place == "/" ? mount.root : mount.root / place.substr(1));
    std::map<std::string, std::string> attributes{{kDownloadingStatus, values.downloadingStatus},
                                                  {kIsUploaded, values.isUploaded ? "true" : "false"},
                                                  {kIsUploading, values.isUploading ? "true" : "false"}};
    if (values.uploadingError) attributes[kUploadingError] = *values.uploadingError;
    return attributes;
}

int onGetxattr(const char* path, const char* name, char* value, size_t size) {
    return guarded([&] {
        auto& mount = self();
        // Names outside this prefix are turned down before the service is asked.
        if (std::strncmp(name, "user.orvane.", 12) != 0) return -ENODATA;
        mount.lookup(path);
        const auto attributes = resourceAttributes(mount, path);
        const auto found = attributes.find(name);
        if (found == attributes.end()) return -ENODATA;
        // A size of 0 asks how much room the value needs, and ERANGE says the buffer is too small.
        // Values carry no closing NUL: "true" is 4 bytes.
        if (size == 0) return int(found->second.size());
        if (size < found->second.size()) return -ERANGE;
        std::memcpy(value, found->second.data(), found->second.size());
        return int(found->second.size());
    });
}

int onListxattr(const char* path, char* list, size_t size) {
    return guarded([&] {
        auto& mount = self();
        mount.lookup(path);
        std::string names;
        for (const auto& [name, value] : resourceAttributes(mount, path)) {
            names += name;
            names += '\0';
        }
        if (size == 0) return int(names.size());
        if (size < names.size()) return -ERANGE;
        std::memcpy(list, names.data(), names.size());
        return int(names.size());
    });
}

// The service keeps files and folders only: links are refused as a file
// system without them refuses them.
int onSymlink(const char*, const char*) { return -EPERM; }
int onLink(const char*, const char*) { return -EPERM; }

// The attributes report the service's state, so programs can neither set nor remove them.
int onSetxattr(const char*, const char*, const char*, size_t, int) { return -ENOTSUP; }
int onRemovexattr(const char*, const char*) { return -ENOTSUP; }

fuse_operations operations() {
    fuse_operations ops{};
    ops.init = onInit;
    ops.getattr = onGetattr;
    ops.access = onAccess;
    ops.opendir = onOpendir;
    ops.readdir = onReaddir;
    ops.releasedir = onReleasedir;
    ops.open = onOpen;
    ops.create = onCreate;
    ops.mkdir = onMkdir;
    ops.unlink = onUnlink;
    ops.rmdir = onRmdir;
    ops.rename = onRename;
    ops.symlink = onSymlink;
    ops.link = onLink;
    ops.read_buf = onReadBuf;
    ops.write = onWrite;
    ops.truncate = onTruncate;
    ops.release = onRelease;
    ops.fsync = onFsync;
    ops.utimens = onUtimens;
    ops.chmod = onChmod;
    ops.chown = onChown;
    ops.statfs = onStatfs;
    ops.getxattr = onGetxattr;
    ops.listxattr = onListxattr;
    ops.setxattr = onSetxattr;
    ops.removexattr = onRemovexattr;
    return ops;
}

}  // namespace

// The kernel reads ahead in 128 KiB by default, so that a read of a file
// goes through the service in as many requests; the mount's read-ahead is
// raised to 1 MiB where this process may (the setting is the
// administrator's), and left as it is elsewhere.
void FuseFolders::Mount::raiseReadAhead() {
    // The mount's device from the mount table: the folder itself is not
    // served yet, so it cannot be asked.
    std::string device;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, base, point;
        if (!(fields >> id >> parent >> numbers >> base >> point)) continue;
        if (point == root.string()) device = numbers;  // the last mount there
    }
    if (device.empty() || device.find_first_not_of("0123456789:") != std::string::npos) return;
    const std::string setting = "/sys/class/bdi/" + device + "/read_ahead_kb";
    const int fd = ::open(setting.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const char value[] = "1024";
    if (::write(fd, value, sizeof value - 1) < 0) {
        // Not allowed here: reads ahead as the kernel does by default.
    }
    ::close(fd);
}

void FuseFolders::Mount::start() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        throw std::runtime_error(std::string("/dev/fuse cannot be opened (") + std::strerror(errno) + ")");
    }
    if (::geteuid() != 0 && !programInPath("fusermount3")) {
        throw std::runtime_error("fusermount3 is not installed");
    }
    // What a killed run left mounted here goes first.
    if (mountPoints().count(root.string())) detach(root);
    recoverStaged();

    static const fuse_operations ops = operations();
    std::vector<std::string> words = {"orvane-fileproviderd", "-o", "fsname=orvane,subtype=orvane"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    fuse_args args = FUSE_ARGS_INIT(int(argv.size()), argv.data());
    fuse_set_log_func(keepFuseMessage);
    lastFuseMessage.clear();
    fuse = fuse_new(&args, &ops, sizeof ops, this);
    if (!fuse) throw std::runtime_error("libfuse refused its options: " + lastFuseMessage);
    if (fuse_mount(fuse, root.c_str()) != 0) {
        fuse_destroy(fuse);
        fuse = nullptr;
        throw std::runtime_error(lastFuseMessage.empty() ? std::string("mounting was refused") : lastFuseMessage);
    }
    raiseReadAhead();
    startInvalidating();
    loop = std::thread([this] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, options.maxThreads);
        // Threads that are started stay: none is made and ended per request.
        fuse_loop_cfg_set_idle_threads(config, options.maxThreads);
        fuse_loop_mt(fuse, config);
        fuse_loop_cfg_destroy(config);
        std::lock_guard lock(endMutex);
        loopEnded = true;
        ended.notify_all();
    });
}

// --- FuseFolders ---

FuseFolders::FuseFolders(std::shared_ptr<FileProviderService> service, Options options)
    : service_(std::move(service)), options_(options) {}

FuseFolders::~FuseFolders() { stop(); }

// A line already reported is dropped, so a domain that fails the same way at each reconnection is
// reported once. The lock is released before writing.
void FuseFolders::report(const std::string& line) {
    {
        std::lock_guard lock(mutex_);
        if (!reported_.insert(line).second) return;
    }
    std::cerr << "orvane-fileproviderd: " << line << std::endl;
}

// Safe to repeat for a domain: an earlier mount of it is stopped first. A failed mount is only
// reported, so other domains are not affected.
void FuseFolders::domainConnected(const std::string& domain, const std::filesystem::path& root) {
    domainStopped(domain);
    {
        // Detached folders whose last open file has been closed go.
        std::lock_guard lock(mutex_);
        // Asks without waiting; the ones that have ended are destroyed, and joining their finished
        // threads takes no time.
        std::erase_if(retired_, [](const std::unique_ptr<Mount>& old) { return old->waitForEnd(0ms); });
    }
    auto mount = std::make_unique<Mount>(service_, domain, root, options_);
    try {
        // Run without mutex_, as recovering staged contents and mounting may take long. The mount
        // enters the map only once it is served.
        mount->start();
    } catch (const std::exception& e) {
        report("the folder of " + domain + " is not shown at " + root.string() + ": " + e.what());
        return;
    }
    std::lock_guard lock(mutex_);
    mounts_[domain] = std::move(mount);
}

void FuseFolders::itemsChanged(const std::string& domain, const std::vector<std::string>& identifiers) {
    std::lock_guard lock(mutex_);
    auto found = mounts_.find(domain);
    if (found != mounts_.end()) found->second->changed(identifiers);
}

void FuseFolders::domainStopped(const std::string& domain) {
    std::unique_ptr<Mount> mount;
    {
        std::lock_guard lock(mutex_);
        auto found = mounts_.find(domain);
        if (found == mounts_.end()) return;
        // Taken out of the map under the lock, so only one caller stops it; the wait of up to five
        // seconds then happens without the lock.
        mount = std::move(found->second);
        mounts_.erase(found);
    }
    // When the loop has ended, the mount is destroyed on return, with nothing left to wait for.
    if (mount->unmount(5s)) return;
    // Files of it are still open: it serves them until they are closed.
    std::lock_guard lock(mutex_);
    retired_.push_back(std::move(mount));
}

std::vector<FolderFrontEnd::PendingWrite> FuseFolders::pendingWrites(const std::string& domain,
                                                                      const std::filesystem::path& root) {
    std::vector<std::shared_ptr<WriteSession>> sessions;
    {
        std::lock_guard lock(mutex_);
        auto collect = [&](Mount& mount) {
            if (mount.domain != domain) return;
            std::lock_guard mountLock(mount.mutex);
            for (const auto& [identifier, weak] : mount.sessions) {
                if (auto session = weak.lock()) sessions.push_back(std::move(session));
            }
        };
        if (auto found = mounts_.find(domain); found != mounts_.end()) collect(*found->second);
        for (const auto& mount : retired_) collect(*mount);
    }
    std::vector<PendingWrite> writes;
    std::set<std::filesystem::path> staged;
    for (const auto& session : sessions) {
        std::lock_guard lock(session->mutex);
        if (session->fd < 0 || session->discarded) continue;
        writes.push_back({session->identifier, std::filesystem::path(session->path).relative_path(), session->staging});
        staged.insert(session->staging);
    }
    // Staged contents whose hand-over failed, kept with their notes.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root.parent_path() / "Staging", error)) {
        if (entry.path().extension() != ".item") continue;
        auto file = entry.path();
        file.replace_extension();
        if (staged.count(file) || !std::filesystem::exists(file, error)) continue;
        std::ifstream in(entry.path());
        const auto note = nlohmann::json::parse(in, nullptr, false);
        const auto text = [&](const char* key) {
            const auto found = note.is_object() ? note.find(key) : note.end();
            return found != note.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        writes.push_back({text("identifier"), std::filesystem::path(text("path")).relative_path(), file});
    }
    return writes;
}

void FuseFolders::domainRemoved(const std::string& domain) {
    std::lock_guard lock(mutex_);
    if (auto found = mounts_.find(domain); found != mounts_.end()) found->second->domainRemoved = true;
    for (const auto& mount : retired_) {
        if (mount->domain == domain) mount->domainRemoved = true;
    }
}

void FuseFolders::stop() {
    std::map<std::string, std::unique_ptr<Mount>> mounts;
    std::vector<std::unique_ptr<Mount>> retired;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties both members, so a second call, such as the destructor's after an
        // explicit stop(), finds nothing to do.
        mounts.swap(mounts_);
        retired.swap(retired_);
    }
    for (auto& [domain, mount] : mounts) {
        // A mount that is still busy joins the retired ones and gets one more second below.
        if (!mount->unmount(5s)) retired.push_back(std::move(mount));
    }
    for (auto& mount : retired) {
        // Destroying a mount that has not ended would block in its destructor for as long as a
        // file stays open. So its thread is detached and the object deliberately never freed, as
        // the thread still uses it.
        if (!mount->waitForEnd(1s)) {
            // Still serving an open file: left to the end of the process.
            mount->loop.detach();
            (void)mount.release();
        }
    }
}

}  // namespace fileprovider
