// Internal to URL loading: the state of one transfer and the engine that runs
// a session's transfers on one libcurl multi handle.  Not for use outside
// URLSession*.cpp.
//
// The engine owns two threads:
//  - the transfer thread: the only thread that touches the multi handle and
//    the easy handles added to it.  Other threads hand it work through
//    `start()` and wake it with curl_multi_wakeup() (for a cancel);
//  - the callback thread: runs completion handlers one at a time.
// A transfer's outcome is fixed exactly once, in `completeTransfer()`, under
// the transfer's mutex; whoever fixes it also takes the completion handler,
// so the handler runs at most once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/HTTPURLResponse.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/URLRequest.h"
#include "Platform/Foundation/URLSessionTask.h"

namespace foundation::detail {

class SessionEngine;
struct CurlTransfer;

// What a transfer ended with.
struct TransferOutcome {
    std::vector<std::uint8_t> data;
    std::optional<HTTPURLResponse> response;
    std::optional<Error> error;
    // The downloaded file.  The engine removes it once the handler returned,
    // unless the handler reset this to take the file over.
    std::optional<std::filesystem::path> file;
};

using TransferCompletion = std::function<void(TransferOutcome&)>;

// How a transfer's handler is run.
enum class Delivery {
    callbackThread,  // completion-style tasks: on the session's callback thread
    immediate,       // blocking calls: on the thread that fixes the outcome
};

struct TransferState {
    TransferState(URLSessionTask::Kind kind, URLRequest request, std::optional<std::filesystem::path> uploadFile,
                  std::weak_ptr<SessionEngine> engine, TransferCompletion completion, Delivery delivery);
    ~TransferState();

    const URLSessionTask::Kind kind;
    const URLRequest request;
    const std::optional<std::filesystem::path> uploadFile;
    const std::uint64_t identifier;
    const std::shared_ptr<Progress> progress;
    const std::weak_ptr<SessionEngine> engine;
    const Delivery delivery;

    mutable std::mutex mutex;
    URLSessionTask::State phase = URLSessionTask::State::suspended;  // guarded by mutex
    float priority = URLSessionTask::defaultPriority;                 // guarded by mutex
    std::int64_t expectsToSend = -1;                                  // guarded by mutex
    TransferCompletion completion;                                    // guarded by mutex; taken once
    // Set (under mutex) by cancel(); read lock-free by the transfer thread.
    std::atomic<bool> cancelRequested{false};

    // Owned by the transfer thread while the transfer runs.
    std::unique_ptr<CurlTransfer> curl;
};

// A new suspended transfer whose progress cancels it when cancelled.
std::shared_ptr<TransferState> makeTransfer(URLSessionTask::Kind kind, URLRequest request,
                                            std::optional<std::filesystem::path> uploadFile,
                                            const std::shared_ptr<SessionEngine>& engine,
                                            TransferCompletion completion, Delivery delivery);

// resume() / cancel() of a task.
void resumeTransfer(const std::shared_ptr<TransferState>& state);
void cancelTransfer(const std::shared_ptr<TransferState>& state);

class SessionEngine : public std::enable_shared_from_this<SessionEngine> {
public:
    explicit SessionEngine(std::filesystem::path downloadDirectory);
    ~SessionEngine();
    SessionEngine(const SessionEngine&) = delete;
    SessionEngine& operator=(const SessionEngine&) = delete;

    const std::filesystem::path& downloadDirectory() const { return downloadDirectory_; }

    // Hands a resumed transfer to the transfer thread; completes it with -999
    // when the engine is shutting down.
    void start(const std::shared_ptr<TransferState>& state);
    // Wakes the transfer thread so it notices a cancel request.
    void wake();
    // Runs `job` on the callback thread, or on the calling thread when the
    // callback thread has stopped.
    void post(std::function<void()> job);
    // Cancels every transfer, runs every handler still due and stops both
    // threads.  Idempotent.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    const std::filesystem::path downloadDirectory_;
};

}  // namespace foundation::detail
