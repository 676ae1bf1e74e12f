// The system's side of a domain's action extension: runs the UI process
// (orvane-fileprovider-ui) that shows the extension, and tells how its
// request ended.
//
// `run` starts the process with the plug-in, the domain and the error the
// extension is to prepare for, and waits for it: the process prints one line
// saying how the request ended (completed, cancelled with an error, or
// dismissed with its window).  The process gets this one's environment (its
// display) and ends when this process does.  What it prints is bounded.
//
// `ActionSheets` keeps at most one such process per domain at a time, each
// waited for on a thread of its own; a domain whose sheet is up gets no
// second one.  Destroying it ends the processes still running (SIGTERM:
// their requests end dismissed; SIGKILL after 5 s) and waits for them.
//
// THREAD-SAFETY: every member may be called from any thread at once.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Foundation/Error.h"

namespace fileprovider {

struct ActionOutcome {
    enum class Kind { completed, cancelled, dismissed, failed };
    Kind kind = Kind::failed;
    // cancelled: the request's error.
    std::optional<foundation::Error> error;
    // failed: why the sheet was not shown, or ended without answer.
    std::string reason;

    // "completed", "cancelled (NSCocoaErrorDomain 3072)", "dismissed",
    // "not shown: REASON".
    std::string describe() const;
};

class ActionUserInterface {
public:
    // The reason no sheet can be shown (no display in the environment), or
    // none.
    static std::optional<std::string> unavailableReason();

    // Runs the UI process and waits for its answer; `started`, when given,
    // is told the process id once it runs, and 0 before the process is
    // reaped (its id may then be reused).  Never throws: a process that
    // cannot be started, or ends without answer, is a failed outcome.
    static ActionOutcome run(const std::filesystem::path& program, const std::filesystem::path& plugin,
                             const std::string& domain, const foundation::Error& error,
                             const std::function<void(pid_t)>& started = {});
};

class ActionSheets {
public:
    explicit ActionSheets(std::filesystem::path program);
    ~ActionSheets();
    ActionSheets(const ActionSheets&) = delete;
    ActionSheets& operator=(const ActionSheets&) = delete;

    // Shows the sheet of `domain` unless one is up for it; `done` is called
    // with the outcome on the sheet's thread.  False when one was up already.
    bool present(const std::string& domain, const std::filesystem::path& plugin, const foundation::Error& error,
                 std::function<void(const ActionOutcome&)> done);
    bool isPresenting(const std::string& domain) const;

private:
    struct Sheet {
        std::thread thread;
        pid_t pid = 0;
        bool finished = false;
    };
    // Shared with the sheets' threads, which may outlive this object when it
    // is let go from one of them.
    struct State {
        std::mutex mutex;
        std::map<std::string, Sheet> sheets;  // guarded by mutex
        bool stopping = false;                // guarded by mutex
        std::condition_variable finishedChanged;
    };

    const std::filesystem::path program_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace fileprovider
