#pragma once
// Points in time as Common's records and helpers carry them, and their
// ISO 8601 text forms.
//
// The wire form (Common/API.md) is UTC with milliseconds and a "Z":
// "2023-11-14T22:13:20.000Z". Reading accepts any fraction length (or none)
// and a "Z" or a numeric offset ("+09:00"), so answers written by other
// tools decode too.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

using Date = std::chrono::system_clock::time_point;

/// The wire and log form: UTC, millisecond precision, "Z" suffix.
std::string ISO8601String(Date date);

/// The medium date and time text shown to the user, in the local time zone:
/// "Nov 14, 2023 at 10:13:20 PM". English month names and digits whatever
/// the locale, so the text never depends on the process's locale settings.
std::string mediumString(Date date);

/// Parses an ISO 8601 date-time ("YYYY-MM-DDTHH:MM:SS[.fff][Z|±HH:MM]").
/// Returns none for anything else (never throws).
std::optional<Date> dateFromISO8601(std::string_view text);

/// Seconds since 1970 as a double, and back. Dates made by Common carry
/// whole microseconds, so that a date stored as a double (the sync anchor)
/// reads back equal: dateFromSecondsSince1970 and dateFromISO8601 round to
/// the nearest microsecond.
double secondsSince1970(Date date);
Date dateFromSecondsSince1970(double seconds);

}  // namespace orvane
