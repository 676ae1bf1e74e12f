#include "Platform/Foundation/SerialQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace foundation {

struct SerialQueue::Impl {
    explicit Impl(std::string label) : label(std::move(label)) {}

    const std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;  // guarded by mutex
    bool closing = false;                     // guarded by mutex
    std::thread thread;
    std::thread::id threadId;                 // set before any job can run

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return !jobs.empty() || closing; });
            if (jobs.empty()) {
                return;
            }
            auto job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "SerialQueue %s: a job threw: %s\n", label.c_str(), error.what());
            } catch (...) {
                std::fprintf(stderr, "SerialQueue %s: a job threw a non-standard exception\n",
                             label.c_str());
            }
            job = nullptr;  // its captures go before the next job starts
            lock.lock();
        }
    }
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_shared<Impl>(std::move(label))) {
    impl_->thread = std::thread([impl = impl_] { impl->run(); });
    impl_->threadId = impl_->thread.get_id();
    std::string name = impl_->label.substr(0, 15);
    pthread_setname_np(impl_->thread.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closing = true;
    }
    impl_->wake.notify_all();
    if (isCurrent()) {
        impl_->thread.detach();  // the thread holds the state and ends after this job
    } else {
        impl_->thread.join();
    }
}

const std::string& SerialQueue::label() const { return impl_->label; }

void SerialQueue::async(std::function<void()> job) {
    // A local reference: the job may drop the last reference to this queue
    // and so destroy *this before the notification below.
    auto impl = impl_;
    {
        std::lock_guard lock(impl->mutex);
        impl->jobs.push_back(std::move(job));
    }
    impl->wake.notify_one();
}

void SerialQueue::syncRun(const std::function<void()>& job) {
    if (isCurrent()) {
        throw std::logic_error("SerialQueue " + impl_->label + ": sync() from its own thread");
    }
    std::mutex doneMutex;
    std::condition_variable doneCondition;
    bool done = false;
    std::exception_ptr error;
    async([&] {
        try {
            job();
        } catch (...) {
            error = std::current_exception();
        }
        // Notified under the lock: the waiter's stack frame, which holds the
        // condition, may end as soon as it sees `done`.
        std::lock_guard lock(doneMutex);
        done = true;
        doneCondition.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneCondition.wait(lock, [&] { return done; });
    if (error) {
        std::rethrow_exception(error);
    }
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == impl_->threadId; }

}  // namespace foundation
