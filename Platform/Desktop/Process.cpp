/*
 * Keeps the process-wide replacements for exit, output and system version behind one mutex. Exit
 * and output copy their handler or sink under the lock and call the copy after releasing it, so a
 * replacement may throw or call back into these functions without deadlock. With no replacement
 * set, they act on the real process.
 */
#include "Platform/Desktop/Process.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace desktop {
namespace {

std::mutex mutex;
std::function<void(int)> exitHandler;                    // guarded by mutex
std::function<void(std::string_view)> outputSink;        // guarded by mutex
std::optional<OperatingSystemVersion> versionForTesting;  // guarded by mutex

constexpr OperatingSystemVersion defaultVersion{26, 0, 0};

}  // namespace

void Process::exit(int status) {
    std::function<void(int)> handler;
    {
        std::lock_guard lock(mutex);
        handler = exitHandler;
    }
    if (handler) {
        handler(status);
    }
    // Also reached when a handler returns, which keeps the [[noreturn]] promise. `_Exit` need not
    // flush stdio buffers, so all output streams are flushed first.
    std::fflush(nullptr);
    std::_Exit(status);
}

void Process::setExitHandler(std::function<void(int)> handler) {
    std::lock_guard lock(mutex);
    exitHandler = std::move(handler);
}

void Process::writeLine(std::string_view line) {
    std::function<void(std::string_view)> sink;
    {
        std::lock_guard lock(mutex);
        sink = outputSink;
    }
    if (sink) {
        sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Process::setStandardOutputSink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(mutex);
    outputSink = std::move(sink);
}

std::string OperatingSystemVersion::string() const {
    return std::to_string(majorVersion) + "." + std::to_string(minorVersion) + "." + std::to_string(patchVersion);
}

// Reads one to three numbers separated by dots; absent ones stay 0. "13.1" stores 13, steps over
// the dot, stores 1 and ends as 13.1.0. "12." fails because no digits follow the dot.
std::optional<OperatingSystemVersion> OperatingSystemVersion::parse(std::string_view text) {
    int parts[3] = {0, 0, 0};
    size_t count = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (count < 3) {
        int value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        // from_chars accepts a minus sign, hence the check for negative values; a number too large
        // for int arrives as an error.
        if (ec != std::errc() || next == p || value < 0) {
            return std::nullopt;
        }
        parts[count++] = value;
        p = next;
        if (p == end) {
            return OperatingSystemVersion{parts[0], parts[1], parts[2]};
        }
        if (*p != '.') {
            return std::nullopt;
        }
        ++p;
    }
    return std::nullopt;
}

OperatingSystemVersion ProcessInfo::operatingSystemVersion() {
    {
        std::lock_guard lock(mutex);
        if (versionForTesting) {
            return *versionForTesting;
        }
    }
    // An unreadable value is treated like an unset one and falls through to the default.
    if (const char* text = std::getenv("ORVANE_EMULATED_OS_VERSION"); text && *text) {
        if (auto version = OperatingSystemVersion::parse(text)) {
            return *version;
        }
    }
    return defaultVersion;
}

bool ProcessInfo::isOperatingSystemAtLeast(const OperatingSystemVersion& version) {
    return operatingSystemVersion() >= version;
}

void ProcessInfo::setOperatingSystemVersionForTesting(std::optional<OperatingSystemVersion> version) {
    std::lock_guard lock(mutex);
    versionForTesting = version;
}

}  // namespace desktop
