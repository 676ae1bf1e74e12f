// Process activities: a user-initiated one holds logind's sleep inhibitor
// (a fake logind on a private bus stands in for the system's) until it
// ends; without a logind it holds nothing and fails nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

#include "Platform/Foundation/ProcessActivity.h"

namespace foundation {
namespace {

// A bus of the test's own (dbus-daemon), standing in for the system bus,
// so that tests running at the same time never see each other's logind.
class PrivateBus {
public:
    PrivateBus() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char program[] = "dbus-daemon", session[] = "--session", nofork[] = "--nofork", print[] = "--print-address";
        char* argv[] = {program, session, nofork, print, nullptr};
        if (posix_spawnp(&pid_, program, &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        pollfd fd{out[0], POLLIN, 0};
        while (pid_ > 0 && ::poll(&fd, 1, 10000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (!line.empty()) address_ = line;
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::optional<std::string>& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::optional<std::string> address_;
};

// org.freedesktop.login1 on the test's bus: Inhibit answers the write end
// of a pipe whose read end the test keeps, so the end of the inhibitor
// shows as end of file.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address) {
        EXPECT_EQ(::pipe(pipe_), 0);
        EXPECT_GE(sd_bus_new(&bus_), 0);
        EXPECT_GE(sd_bus_set_address(bus_, address.c_str()), 0);
        EXPECT_GE(sd_bus_set_bus_client(bus_, 1), 0);
        EXPECT_GE(sd_bus_start(bus_), 0);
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
        bus_.emplace();
        if (!bus_->address()) GTEST_SKIP() << "no dbus-daemon to run a bus of the test's own";
        const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (system) previous_ = system;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address()->c_str(), 1);
    }
    const std::string& address() const { return *bus_->address(); }
    void TearDown() override {
        if (previous_) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }
    std::optional<PrivateBus> bus_;
    std::optional<std::string> previous_;
};

TEST_F(ProcessActivityTest, AUserInitiatedActivityHoldsASleepInhibitorUntilItEnds) {
    FakeLogind logind(address());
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
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address().c_str(), 1);
    FakeLogind logind(address());
    EXPECT_FALSE(ProcessActivity::begin(ProcessActivity::suddenTerminationDisabled, "x").holdsSleepInhibitor());
}

}  // namespace
}  // namespace foundation
