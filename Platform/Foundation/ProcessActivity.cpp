/*
 * Turns a logind inhibitor into one owned descriptor, with -1 for none. begin() opens a bus
 * connection for the request alone, and a failure at any step yields -1. Moves pass the descriptor
 * on; end() closes it.
 */
#include "Platform/Foundation/ProcessActivity.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace foundation {
namespace {

constexpr std::uint64_t kAnswerTimeoutMicroseconds = 2'000'000;

// A descriptor of our own for logind's inhibitor; -1 when there is none.
int requestInhibitor(const std::string& reason) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return -1;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int inhibitor = -1;
    if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "Inhibit") >= 0 &&
        sd_bus_message_append(call, "ssss", "sleep:idle", "Orvane", reason.c_str(), "block") >= 0 &&
        sd_bus_call(bus, call, kAnswerTimeoutMicroseconds, &error, &reply) >= 0) {
        // The copy is numbered 3 or higher, clear of the standard streams; a failed fcntl also
        // gives -1.
        int fd = -1;
        // The message owns the descriptor it carries: keep a copy.
        if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) inhibitor = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    // The unrefs accept null, so this path serves a failure at any step.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return inhibitor;
}

}  // namespace

ProcessActivity ProcessActivity::begin(std::uint64_t options, const std::string& reason) {
    ProcessActivity activity;
    // userInitiated includes bit 20; suddenTerminationDisabled alone (bit 14) requests nothing.
    if (options & idleSystemSleepDisabled) activity.inhibitor_ = requestInhibitor(reason);
    return activity;
}

ProcessActivity& ProcessActivity::operator=(ProcessActivity&& other) noexcept {
    if (this != &other) {
        // Overwriting a held descriptor without closing it would leak the inhibitor.
        end();
        inhibitor_ = other.inhibitor_;
        other.inhibitor_ = -1;
    }
    return *this;
}

void ProcessActivity::end() {
    if (inhibitor_ >= 0) ::close(inhibitor_);
    // Keeps a repeated end() or the destructor from closing a reused descriptor number.
    inhibitor_ = -1;
}

}  // namespace foundation
