// Process activities: a user-initiated one holds logind's sleep inhibitor
// (a fake logind on a private bus stands in for the system's) until it
// ends; without a logind it holds nothing and fails nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "Platform/Foundation/ProcessActivity.h"

namespace foundation {
namespace {

// org.freedesktop.login1 on the session bus: Inhibit answers the write end
// of a pipe whose read end the test keeps, so the end of the inhibitor
// shows as end of file.
class FakeLogind {
public:
    FakeLogind() {
        EXPECT_EQ(::pipe(pipe_), 0);
        EXPECT_GE(sd_bus_open_user(&bus_), 0);
        EXPECT_GE(sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                           vtable, this),
                  0);
        EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.login1", 0), 0);
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (sd_bus_process(bus_, nullptr) > 0) continue;
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeLogind() {
        thread_.request_stop();
        thread_.join();
        sd_bus_slot_unref(slot_);
        sd_bus_flush_close_unref(bus_);
        ::close(pipe_[0]);
        if (pipe_[1] >= 0) ::close(pipe_[1]);
    }
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }
    // Whether every copy of the inhibitor has been closed.
    bool released() {
        pollfd fd{pipe_[0], POLLIN, 0};
        char byte;
        return ::poll(&fd, 1, 2000) == 1 && ::read(pipe_[0], &byte, 1) == 0;
    }

private:
    static int inhibit(sd_bus_message* message, void* self, sd_bus_error*) {
        auto& logind = *static_cast<FakeLogind*>(self);
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
        {
            std::lock_guard lock(logind.mutex_);
            logind.request_ = std::string(what) + " " + who + " " + why + " " + mode;
        }
        const int r = sd_bus_reply_method_return(message, "h", logind.pipe_[1]);
        // The reply carries its own copy; logind keeps none.
        ::close(logind.pipe_[1]);
        logind.pipe_[1] = -1;
        return r;
    }
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    int pipe_[2] = {-1, -1};
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::mutex mutex_;
    std::string request_;
    std::jthread thread_;
};

class ProcessActivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!session) GTEST_SKIP() << "no session bus";
        const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (system) previous_ = system;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
    }
    void TearDown() override {
        if (previous_) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }
    std::optional<std::string> previous_;
};

TEST_F(ProcessActivityTest, AUserInitiatedActivityHoldsASleepInhibitorUntilItEnds) {
    FakeLogind logind;
    auto activity = ProcessActivity::begin(ProcessActivity::userInitiated, "Orvane workingSet signal");
    EXPECT_TRUE(activity.holdsSleepInhibitor());
    EXPECT_EQ(logind.request(), "sleep:idle Orvane Orvane workingSet signal block");
    ProcessActivity moved = std::move(activity);
    EXPECT_FALSE(activity.holdsSleepInhibitor());
    moved.end();
    EXPECT_FALSE(moved.holdsSleepInhibitor());
    EXPECT_TRUE(logind.released());
}

TEST_F(ProcessActivityTest, WithoutALogindAnActivityHoldsNothing) {
    auto activity = ProcessActivity::begin(ProcessActivity::userInitiated, "Orvane evictItem");
    EXPECT_FALSE(activity.holdsSleepInhibitor());
    activity.end();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_FALSE(ProcessActivity::begin(ProcessActivity::userInitiated, "x").holdsSleepInhibitor());
    // Options without the sleep part ask for nothing.
    FakeLogind logind;
    EXPECT_FALSE(ProcessActivity::begin(ProcessActivity::suddenTerminationDisabled, "x").holdsSleepInhibitor());
}

}  // namespace
}  // namespace foundation
