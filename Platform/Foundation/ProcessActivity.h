// Process activities: work the user started and waits for, during which the
// machine should not go to sleep.
//
// `ProcessActivity::begin(options, reason)` starts one; it lasts until
// `end()` or the object's destruction.  With `userInitiated` (the options the
// working-set signal and the eviction use) the activity holds a sleep and
// idle inhibitor of systemd-logind ("sleep:idle", mode "block", who
// "Orvane", why `reason`) on the system bus, where a logind answers; the
// inhibitor is the file descriptor logind hands out, closed at the end.
// Without a system bus or a logind, or when logind refuses, the activity
// holds nothing and says nothing: nothing the caller does depends on it.
//
// DBUS_SYSTEM_BUS_ADDRESS chooses the bus, as for every sd-bus client.  The
// request waits at most two seconds for logind's answer.
//
// THREAD-SAFETY: an activity belongs to one owner; `begin` may be called
// from any thread at once.
//
// EXAMPLE USAGE:
//   auto activity = foundation::ProcessActivity::begin(
//       foundation::ProcessActivity::userInitiated, "Orvane evictItem");
//   ...work...
//   activity.end();
#pragma once

#include <cstdint>
#include <string>

namespace foundation {

class ProcessActivity {
public:
    enum Options : std::uint64_t {
        idleSystemSleepDisabled = 1ULL << 20,
        suddenTerminationDisabled = 1ULL << 14,
        automaticTerminationDisabled = 1ULL << 15,
        // The work the user started and waits for.
        userInitiated = 0x00FFFFFFULL | idleSystemSleepDisabled,
    };

    ProcessActivity() = default;
    static ProcessActivity begin(std::uint64_t options, const std::string& reason);
    ~ProcessActivity() { end(); }
    ProcessActivity(ProcessActivity&& other) noexcept : inhibitor_(other.inhibitor_) { other.inhibitor_ = -1; }
    ProcessActivity& operator=(ProcessActivity&& other) noexcept;
    ProcessActivity(const ProcessActivity&) = delete;
    ProcessActivity& operator=(const ProcessActivity&) = delete;

    // Ends the activity (releases the inhibitor); nothing when it has ended.
    void end();
    // Whether logind holds an inhibitor for it.
    bool holdsSleepInhibitor() const { return inhibitor_ >= 0; }

private:
    int inhibitor_ = -1;
};

}  // namespace foundation
