// One transfer of a URL session: a data task (the answer's body in memory),
// a download task (the body in a temporary file) or an upload task (the
// request body streamed from a file).  Tasks are made by `URLSession`, start
// suspended and run once `resume()` is called.
//
// COMPLETION.  Each task calls its completion handler exactly once, on the
// session's callback thread, once it is resumed or cancelled: with the
// response and its body (or file) when the server answered -- whatever the
// HTTP status --, or with an NSURLErrorDomain error (URLError.h) and neither
// body nor response.  A task that is neither resumed nor cancelled before its
// last handle is dropped never runs and never calls its handler.  An
// exception thrown by a handler is dropped: the transfer is over.
//
// CANCELLATION (`cancel()`), as seen by the completion handler:
//  - before resume(): the handler is called with NSURLErrorCancelled (-999);
//    a later resume() does nothing.
//  - while the transfer runs: the transfer stops at once and the handler is
//    called with -999 -- also when the transfer was just ending: every cancel()
//    that happens before the task's outcome is fixed turns it into -999.
//  - after completion (or a second time): no effect.
//  - cancelling the task's `progress()` cancels the task the same way.
//  - destroying the session cancels every task still running (-999).
//
// PRIORITY is a value in [0, 1]; `lowPriority`, `defaultPriority` and
// `highPriority` are the usual values.  It is recorded and, when set before
// `resume()`, passed on as the transfer's HTTP/2 stream weight, so a
// low-priority transfer yields bandwidth to others on the same connection.
//
// PROGRESS counts bytes: received bytes for data and download tasks (total:
// the announced Content-Length, 0 while unknown), sent bytes for upload tasks
// (total: the file's size).  It finishes when the task succeeds; a failed or
// cancelled task leaves it where it stopped.  Callers attach it to their own
// progress with `addChild(task->progress(), units)`.  Its counts change on
// the session's transfer thread, so observers of its fraction (or of its
// parents') run there: they must be quick and must not block.
//
// THREAD-SAFETY:
//  1. Every member may be called from any thread at once.
//  2. No lock is held while the completion handler runs; the handler may
//     call any member of any task or session and make blocking calls (on
//     its own session too).  Handlers of one session run one at a time, so a
//     slow handler delays the others, never the transfers.
//  3. Tasks are shared: the session hands out std::shared_ptr; a running
//     task stays alive until its handler has run, even without a handle.
#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/URLRequest.h"

namespace foundation {

namespace detail {
struct TransferState;
}

class URLSessionTask {
public:
    enum class State { running, suspended, canceling, completed };
    enum class Kind { data, download, upload };

    static constexpr float lowPriority = 0.25f;
    static constexpr float defaultPriority = 0.5f;
    static constexpr float highPriority = 0.75f;

    explicit URLSessionTask(std::shared_ptr<detail::TransferState> state);
    URLSessionTask(const URLSessionTask&) = delete;
    URLSessionTask& operator=(const URLSessionTask&) = delete;
    ~URLSessionTask();

    // Starts a suspended task; does nothing otherwise.
    void resume();
    // See CANCELLATION above.
    void cancel();

    State state() const;
    Kind kind() const;
    // Unique among the tasks of the process.
    std::uint64_t taskIdentifier() const;
    // The request as given when the task was made.
    const URLRequest& originalRequest() const;

    float priority() const;
    // Clamped to [0, 1].
    void setPriority(float priority);

    // What the caller expects to send, a hint recorded for the caller (-1
    // when unset); the body's real size is what is sent.
    std::int64_t countOfBytesClientExpectsToSend() const;
    void setCountOfBytesClientExpectsToSend(std::int64_t count);

    const std::shared_ptr<Progress>& progress() const;

private:
    std::shared_ptr<detail::TransferState> state_;
};

}  // namespace foundation
