/*
 * Keeps one process-wide, first-in first-out list of closures behind a mutex. Posting appends a
 * closure and then signals twice: the condition variable wakes a thread waiting in runUntil, the
 * handler tells an outside loop to drain. The mutex is never held while a closure, the handler or
 * done() runs, so these may call back into the queue.
 */
#include "Platform/Foundation/MainQueue.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

namespace foundation {

namespace {

struct MainQueueState {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> jobs;                 // guarded by mutex
    std::shared_ptr<const std::function<void()>> wakeUp;    // guarded by mutex
};

// Never destroyed: a task still running while the process ends may post
// after the exit handlers have run, and must find a queue, not freed memory.
MainQueueState& state() {
    static MainQueueState* instance = new MainQueueState;
    return *instance;
}

void runJob(std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "MainQueue: a job threw: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "MainQueue: a job threw a non-standard exception\n");
    }
}

}  // namespace

void MainQueue::post(std::function<void()> job) {
    auto& s = state();
    std::shared_ptr<const std::function<void()>> wakeUp;
    {
        std::lock_guard lock(s.mutex);
        s.jobs.push_back(std::move(job));
        // Shared ownership keeps the handler alive through the call below, even if another thread
        // replaces it meanwhile.
        wakeUp = s.wakeUp;
    }
    s.posted.notify_all();
    if (wakeUp) {
        (*wakeUp)();
    }
}

std::size_t MainQueue::drain() {
    auto& s = state();
    std::size_t budget = 0;
    {
        std::lock_guard lock(s.mutex);
        budget = s.jobs.size();
    }
    std::size_t ran = 0;
    while (ran < budget) {
        // Declared outside the locked block, so the closure's captures are destroyed unlocked and
        // their destructors may post.
        std::function<void()> job;
        {
            std::lock_guard lock(s.mutex);
            if (s.jobs.empty()) {
                break;  // a nested drain took them
            }
            job = std::move(s.jobs.front());
            s.jobs.pop_front();
        }
        runJob(job);
        ++ran;
    }
    return ran;
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto& s = state();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drain();
        if (done()) {
            return true;
        }
        std::unique_lock lock(s.mutex);
        // The predicate is tested before sleeping, so a post made since the drain is not missed.
        // False means the deadline passed with an empty queue.
        if (!s.posted.wait_until(lock, deadline, [&] { return !s.jobs.empty(); })) {
            lock.unlock();
            return done();
        }
    }
}

std::size_t MainQueue::pendingCount() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.jobs.size();
}

void MainQueue::setWakeUpHandler(std::function<void()> wakeUp) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.wakeUp = wakeUp ? std::make_shared<const std::function<void()>>(std::move(wakeUp)) : nullptr;
}

}  // namespace foundation
