#pragma once
// ISO 8601 dates as the emulator reads them (seed modification times, the
// event feed's starting date) and writes them (records, events).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::emulator {

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction of a second and a zone
// ("Z" or "+HH:MM" / "-HH:MM"; "+HHMM" too). A missing zone is refused, so
// that a date never depends on the machine's time zone. Milliseconds since
// 1970 UTC; further fraction digits are cut off.
std::optional<std::int64_t> parseIsoDate(std::string_view text);

// "2026-12-21T10:31:41.123Z": always UTC, always three fraction digits.
std::string formatIsoDate(std::int64_t millisecondsSince1970);

// The current time in milliseconds since 1970 UTC.
std::int64_t nowMilliseconds();

} // namespace orvane::emulator
