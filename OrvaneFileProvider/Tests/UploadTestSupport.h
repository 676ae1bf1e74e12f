// What the multipart upload's tests stand on: a signed-in extension made in
// this process against its own emulator, an instant clock for the retry
// waits, source files of known bytes, and the emulator's view of requests,
// uploads, stored items and part uploads in flight.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Common/Records/VQMItem.h"
#include "IntegrationSupport.h"
#include "OrvaneFileProvider/Extension.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/Task.h"

namespace orvane::testing {

// A clock whose sleeps end at once, moving its time on by what they asked
// for; it remembers the length of every sleep.
class InstantClock final : public foundation::Clock {
public:
    TimePoint now() const override;
    bool sleepUntil(TimePoint deadline, std::stop_token stop) override;
    std::vector<Duration> sleeps() const;
    void clearSleeps();

private:
    mutable std::mutex mutex_;
    TimePoint now_{};               // guarded by mutex_
    std::vector<Duration> sleeps_;  // guarded by mutex_
};

// The outcome of a call run as an item operation runs it.
template <typename T>
struct OperationOutcome {
    std::optional<T> value;
    std::exception_ptr error;
    // The handler the operation gave the progress before the call.
    foundation::CancellationHandler operationHandler;
    // The error as a domain/code value; fails the test when there is none.
    foundation::Error failure() const;
};

// Runs `body` in a task of its own whose cancellation the progress's handler
// requests, as an item operation's progress does; waits for its end.
template <typename T, typename F>
OperationOutcome<T> runAsOperation(const std::shared_ptr<foundation::Progress>& progress, F body,
                                   std::function<void()> whileRunning = {});

class UploadTest : public EmulatorTest {
protected:
    void SetUp() override;
    void TearDown() override;

    fileprovider::Domain domain() const { return fileprovider::Domain(host(), "Orvane"); }

    // A file of `size` bytes (byte i is (i * 31 + 7) mod 256) under the
    // test's folder.
    std::filesystem::path makeFile(const std::string& name, std::int64_t size) const;
    // The hex MD5 of a file's bytes.
    static std::string md5Hex(const std::filesystem::path& file);

    // Requests the emulator received: method and path prefix.  Answers 401
    // are left out: the extension's start-up token refresh may replace the
    // token while a first request is under way, which is then sent again.
    int requests(const std::string& method, const std::string& pathPrefix) const;
    nlohmann::json storedItem(const std::string& identifier) const;
    nlohmann::json openUploads() const;
    // Arms a fault (the admin API's JSON).
    void arm(const nlohmann::json& fault) const;
    // Part files in the extension's temporary directory right now.
    int partFiles() const;
    // Waits until `condition` holds, up to 60 s; true when it did.
    static bool eventually(const std::function<bool()>& condition);

    std::shared_ptr<Extension> extension_;
    std::shared_ptr<InstantClock> clock_ = std::make_shared<InstantClock>();

private:
    std::shared_ptr<foundation::Clock> previousClock_;
};

template <typename T>
foundation::Error OperationOutcome<T>::failure() const {
    if (!error) {
        ADD_FAILURE() << "the call succeeded";
        return foundation::Error("none", 0);
    }
    return foundation::toError(error);
}

template <typename T, typename F>
OperationOutcome<T> runAsOperation(const std::shared_ptr<foundation::Progress>& progress, F body,
                                   std::function<void()> whileRunning) {
    struct Shared {
        std::mutex mutex;
        foundation::Task task;  // guarded by mutex
        OperationOutcome<T> outcome;
    };
    auto shared = std::make_shared<Shared>();
    shared->outcome.operationHandler = [weak = std::weak_ptr<Shared>(shared)] {
        if (auto strong = weak.lock()) {
            std::lock_guard lock(strong->mutex);
            if (strong->task) strong->task.cancel();
        }
    };
    progress->setCancellationHandler(shared->outcome.operationHandler);
    foundation::Task task([shared, body]() mutable {
        try {
            shared->outcome.value.emplace(body());
        } catch (...) {
            shared->outcome.error = std::current_exception();
        }
    });
    {
        std::lock_guard lock(shared->mutex);
        shared->task = task;
    }
    if (whileRunning) whileRunning();
    task.wait();
    return shared->outcome;
}

}  // namespace orvane::testing
