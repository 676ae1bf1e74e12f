#pragma once
// Dates as the emulator keeps them (milliseconds since 1970 UTC) and their
// ISO 8601 texts: seed modification times and admin dates read, records and
// events written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::emulator {

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction of a second and a zone
// ("Z", "+HH:MM", "-HH:MM", "+HHMM", "+HH"). A missing zone is refused, so
// that a date never depends on the machine's time zone. Fraction digits past
// the millisecond are cut off.
std::optional<std::int64_t> parseIsoDate(std::string_view text);

// "2026-12-21T10:31:41.123Z": always UTC, always three fraction digits.
std::string formatIsoDate(std::int64_t millisecondsSince1970);

// The current time in milliseconds since 1970 UTC.
std::int64_t nowMilliseconds();

} // namespace orvane::emulator
