// What the desktop layer lets tests replace about the process itself: its
// exit, its standard output, and the operating-system version the
// application's branches see.
//
// `Process::exit` ends the process at once (standard streams flushed, no
// static destructors, no event-loop shutdown): the way an application ends
// after writing its settings or when its only window closes.  Tests install
// an exit handler that throws `ExitRequested`, so the calling code's
// "never returns" holds there too.
//
// `Process::writeLine` writes one line to standard output; tests install a
// sink to read what a program printed.
//
// The operating-system version is emulated: the application was written for
// a platform whose behaviour changes with its version, and Linux has no
// such number.  It is 26.0.0 unless ORVANE_EMULATED_OS_VERSION says another
// ("12", "13.1", "12.6.3"), or a test sets one.
//
// THREAD-SAFETY: every member may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

struct ExitRequested {
    int status;
};

class Process {
public:
    [[noreturn]] static void exit(int status);
    // A handler that must not return (it throws); an empty one restores the
    // real exit.
    static void setExitHandler(std::function<void(int)> handler);

    static void writeLine(std::string_view line);
    // An empty sink restores standard output.
    static void setStandardOutputSink(std::function<void(std::string_view)> sink);
};

struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;

    friend auto operator<=>(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
    std::string string() const;
    // "26", "13.1", "12.6.3"; none for anything else.
    static std::optional<OperatingSystemVersion> parse(std::string_view text);
};

class ProcessInfo {
public:
    static OperatingSystemVersion operatingSystemVersion();
    static bool isOperatingSystemAtLeast(const OperatingSystemVersion& version);
    // None returns to the environment's value (or 26.0.0).
    static void setOperatingSystemVersionForTesting(std::optional<OperatingSystemVersion> version);
};

}  // namespace desktop
