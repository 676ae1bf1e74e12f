// What the parts of FileProviderService share: a domain's runtime state
// (its queues, its extension, the local changes under way), the gate that
// keeps one item to one caller, and small helpers.  Only the service's own
// sources include it.
//
//   FileProviderService.cpp  start and stop, connecting a domain, the
//                            system's calls, the front end's seam
//   ServiceDomains.cpp       adding, removing, disconnecting and
//                            reconnecting domains, preserving dirty contents
//   WorkingSetPass.cpp       the working-set pass, folder listings, retries
//   LocalChangeQueue.cpp     local changes: recorded at once, handed to the
//                            extension in order
//   ServiceAuthentication.cpp  the authentication sheet of a domain whose
//                            extension wants the user
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "Platform/FileProvider/Framework/DomainStorage.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/System/FileProviderService.h"
#include "Platform/FileProvider/System/Interruption.h"
#include "Platform/Foundation/DispatchTimer.h"
#include "Platform/Foundation/SerialQueue.h"

namespace fileprovider::service {

inline const std::string kRoot(kRootContainerRawValue);
inline const std::string kWorkingSet(kWorkingSetRawValue);

// A domain's turn (Runtime::turn): whoever holds it asks the extension for
// what the item table is to hold and writes the answers, one caller at a
// time.  Work on the domain's queue holds it, and gives it up while it waits
// for an answer of the extension, so that what the extension asks of the
// service meanwhile (a place looked up, a folder listed on the way) is
// answered at once instead of waiting for the queue that waits for the
// extension.  Others (onQueue) hold it throughout.
//
// The runtime whose turn this thread holds, so that work that needs the
// turn runs at once instead of waiting for itself.
inline thread_local const void* currentQueueOwner = nullptr;
// The turn held by the queue's work on this thread, which it gives up
// while it waits for the extension.
inline thread_local std::unique_lock<std::mutex>* yieldableTurn = nullptr;
// The runtime whose change this thread is handing over (a lane).
inline thread_local const void* currentChangeLane = nullptr;

// Holds a runtime's turn for the scope.
class TurnHold {
public:
    TurnHold(std::mutex& turn, const void* owner, bool yieldable) : lock_(turn) {
        previousOwner_ = std::exchange(currentQueueOwner, owner);
        previousTurn_ = std::exchange(yieldableTurn, yieldable ? &lock_ : nullptr);
    }
    ~TurnHold() {
        currentQueueOwner = previousOwner_;
        yieldableTurn = previousTurn_;
    }
    TurnHold(const TurnHold&) = delete;
    TurnHold& operator=(const TurnHold&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
    const void* previousOwner_ = nullptr;
    std::unique_lock<std::mutex>* previousTurn_ = nullptr;
};

// Runs `call`, which waits for the extension, with the queue's turn given
// up meanwhile (when this thread holds one it may give up).
template <typename F>
auto awaitingExtension(F&& call) -> decltype(call()) {
    std::unique_lock<std::mutex>* turn = yieldableTurn;
    if (!turn) return call();
    const void* owner = currentQueueOwner;
    turn->unlock();
    currentQueueOwner = nullptr;
    yieldableTurn = nullptr;
    struct Again {
        std::unique_lock<std::mutex>* turn;
        const void* owner;
        ~Again() {
            turn->lock();
            currentQueueOwner = owner;
            yieldableTurn = turn;
        }
    } again{turn, owner};
    return call();
}

inline foundation::Error unknownDomain(const std::string& identifier) {
    return foundation::Error(foundation::NSFileProviderErrorDomain, kErrorProviderNotFound,
                             foundation::localizedUserInfo("No domain " + identifier + " is added."));
}

inline foundation::Error notInAReplicatedFolder() {
    return foundation::Error(foundation::NSCocoaErrorDomain, 4,
                             foundation::localizedUserInfo("The file is not in a replicated folder."));
}

inline foundation::Error disconnectedError(const std::string& identifier) {
    return foundation::Error(foundation::NSFileProviderErrorDomain, kErrorDomainDisabled,
                             foundation::localizedUserInfo("The domain " + identifier + " is disconnected."));
}

inline foundation::Error posixError(int code, const std::string& what) {
    return foundation::Error(foundation::NSPOSIXErrorDomain, code,
                             foundation::localizedUserInfo(what + ": " + std::strerror(code)));
}

inline std::string nowStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &utc);
    return text;
}

// Moves a file into place, copying when it lies on another file system.
inline void moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (!error) return;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) throw posixError(error.value(), "Cannot keep the contents at " + to.string());
    std::filesystem::remove(from, error);
}

inline bool isError(const foundation::Error& error, std::int64_t code) {
    return error.domain() == foundation::NSFileProviderErrorDomain && error.code() == code;
}

// The size and modification date of a kept contents file; none when it is gone.
inline std::optional<std::pair<std::int64_t, Date>> fileFacts(const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    const Date modified(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    return std::pair(static_cast<std::int64_t>(info.st_size), modified);
}

inline double secondsOf(const Date& date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

}  // namespace fileprovider::service

namespace fileprovider {

// Waits so that one item is worked on by one caller at a time (a caller
// whose request is interrupted gives up waiting).
class FileProviderService::ItemGate {
public:
    class Hold {
    public:
        Hold(ItemGate& gate, std::string key) : gate_(gate), key_(std::move(key)) {
            std::unique_lock lock(gate_.mutex_);
            waitUnlessInterrupted(gate_.free_, lock, [&] { return !gate_.busy_.count(key_); });
            gate_.busy_.insert(key_);
        }
        ~Hold() {
            std::lock_guard lock(gate_.mutex_);
            gate_.busy_.erase(key_);
            gate_.free_.notify_all();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        ItemGate& gate_;
        std::string key_;
    };

    Hold hold(const std::string& domain, const std::string& identifier) {
        return Hold(*this, domain + '\0' + identifier);
    }

    // Holds the item `requested` names and answers its identifier as it
    // stands once held: a local identifier whose creation's answer was
    // stored while this waited (the creation holds the item meanwhile)
    // names the extension's identifier by then, and that one is held.
    template <typename Resolve>
    std::string holdResolved(std::optional<Hold>& held, const std::string& domain, const std::string& requested,
                             Resolve resolve) {
        for (;;) {
            std::string identifier = resolve(requested);
            held.emplace(*this, domain + '\0' + identifier);
            if (resolve(requested) == identifier) return identifier;
            held.reset();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    std::set<std::string> busy_;
};

struct FileProviderService::Runtime {
    explicit Runtime(DomainRecord r)
        : record(std::move(r)),
          domain(record.identifier, record.displayName),
          storage(domain),
          queue(std::make_shared<foundation::SerialQueue>("fileproviderd." + record.identifier)),
          changes(std::make_shared<foundation::SerialQueue>("fileproviderd.changes." + record.identifier)) {
        for (std::size_t i = 0; i < kLanes; ++i) {
            lanes.push_back(std::make_shared<foundation::SerialQueue>("fileproviderd.handover." + record.identifier +
                                                                      "." + std::to_string(i)));
        }
        laneBusy.assign(kLanes, false);
    }

    std::mutex mutex;
    std::mutex turn;  // see TurnHold
    DomainRecord record;                               // guarded by mutex (connection state)
    const Domain domain;
    const DomainStorage storage;
    const std::shared_ptr<foundation::SerialQueue> queue;
    std::shared_ptr<ReplicatedExtension> extension;    // guarded by mutex; none while disconnected
    bool removed = false;                              // guarded by mutex
    bool passQueued = false;                           // guarded by mutex
    std::vector<PassDone> waiting;                     // guarded by mutex: ends of the queued pass
    int failures = 0;                                  // on the queue only
    std::unique_ptr<foundation::DispatchTimer> retry;  // guarded by mutex
    // Local changes handed to the extension: `changes` decides what goes
    // (runUploads), `lanes` hand over a few unrelated changes at once.
    static constexpr std::size_t kLanes = 4;
    // This many changes in a row not handed over because the extension
    // could not reach the service: the domain waits as a whole.
    static constexpr int kOutageStreak = 3;
    // An item tried this many times shows it (uploadingError).
    static constexpr int kLongRetry = 3;
    const std::shared_ptr<foundation::SerialQueue> changes;
    std::vector<std::shared_ptr<foundation::SerialQueue>> lanes;
    std::vector<bool> laneBusy;                              // guarded by mutex
    std::set<std::string> dispatched;                        // guarded by mutex: identifiers on a lane
    bool uploadsQueued = false;                              // guarded by mutex
    std::set<std::string> uploading;                         // guarded by mutex: identifiers
    std::set<std::string> uploadingFiles;                    // guarded by mutex: their contents
    std::set<std::string> beingWritten;  // guarded by mutex: new files whose creation waits for their contents
    // An item whose change was not taken, tried again from notBefore on.
    struct Backoff {
        int failures = 0;
        std::chrono::steady_clock::time_point notBefore;
        std::string error;
        // Not reached since answer number sinceAnswer: goes at once when the
        // extension answers again (once).
        std::uint64_t sinceAnswer = 0;
        bool resettable = true;
        // What it shows once tried for long.
        std::string text() const {
            return (error.empty() ? std::string("Not handed over yet") : error) + " (tried " +
                   std::to_string(failures) + " times)";
        }
    };
    std::map<std::string, Backoff> backoff;                  // guarded by mutex: by identifier
    // Changes answered that stay pending (refused contents, say): they wait
    // for the next start or a newer change of the item.
    std::set<std::string> settled;                           // guarded by mutex
    std::map<std::string, std::string> missing;              // guarded by mutex: identifier -> its settled key
    int unreachableStreak = 0;                               // guarded by mutex
    int uploadFailures = 0;                                  // guarded by mutex: the domain's delay
    std::optional<std::chrono::steady_clock::time_point> pausedUntil;  // guarded by mutex
    std::uint64_t answeredHandovers = 0;                     // guarded by mutex
    std::unique_ptr<foundation::DispatchTimer> uploadRetry;  // guarded by mutex
    // Runs of the dispatcher that ended with nothing on a lane.
    std::uint64_t quietRuns = 0;                             // guarded by mutex
    std::condition_variable quiet;
    void noteQuietRun() {
        {
            std::lock_guard lock(mutex);
            ++quietRuns;
        }
        quiet.notify_all();
    }
    // The extension answered (called with mutex held): the service can be
    // reached.  What waits because it could not be reached since the last
    // answer goes now (once; an item that fails again waits for its own
    // delay), and the domain's delay starts again from its first.  True
    // when something was waiting.
    bool answeredLocked(std::chrono::steady_clock::time_point now) {
        bool waited = unreachableStreak > 0 || pausedUntil.has_value();
        unreachableStreak = 0;
        uploadFailures = 0;
        pausedUntil.reset();
        for (auto& [identifier, entry] : backoff) {
            if (entry.resettable && entry.sinceAnswer == answeredHandovers) {
                entry.notBefore = now;
                entry.resettable = false;
                waited = true;
            }
        }
        ++answeredHandovers;
        return waited;
    }
    bool extensionAnswered() {
        std::lock_guard lock(mutex);
        return answeredLocked(std::chrono::steady_clock::now());
    }
    // The backoff of an item tried for long, for what it shows.
    std::optional<Backoff> longRetried(const std::string& identifier) {
        std::lock_guard lock(mutex);
        auto found = backoff.find(identifier);
        if (found == backoff.end() || found->second.failures < kLongRetry) return std::nullopt;
        return found->second;
    }
    // The local creations and moves the extension has answered, numbered, so
    // that a folder listing taken before an answer arrived does not undo what
    // the answer stored (an item created or moved into the folder meanwhile
    // would vanish from it until the next pass).  An answer is stored and a
    // listing is stored each under answersMutex, one after the other.
    std::mutex answersMutex;
    std::uint64_t answers = 0;                                        // guarded by answersMutex
    std::deque<std::pair<std::uint64_t, std::string>> recentAnswers;  // guarded by answersMutex: the last ones
    static constexpr std::size_t kRecentAnswers = 4096;

    // Records an answer for `identifier`; called with answersMutex held.
    void noteAnswered(const std::string& identifier) {
        recentAnswers.emplace_back(++answers, identifier);
        if (recentAnswers.size() > kRecentAnswers) recentAnswers.pop_front();
    }
    std::uint64_t answerCount() {
        std::lock_guard lock(answersMutex);
        return answers;
    }
    // The items answered after answer number `since` (called with
    // answersMutex held); none when the record no longer reaches back that
    // far.
    std::optional<std::set<std::string>> answeredSince(std::uint64_t since) const {
        if (answers > since && (recentAnswers.empty() || recentAnswers.front().first > since + 1)) return std::nullopt;
        std::set<std::string> identifiers;
        for (const auto& [number, identifier] : recentAnswers) {
            if (number > since) identifiers.insert(identifier);
        }
        return identifiers;
    }

    std::shared_ptr<ReplicatedExtension> currentExtension() {
        std::lock_guard lock(mutex);
        return removed || record.disconnected ? nullptr : extension;
    }
    std::filesystem::path contentsDirectory() const {
        auto path = storage.directory() / "Contents";
        ::mkdir(path.c_str(), 0700);
        return path;
    }
};

}  // namespace fileprovider
