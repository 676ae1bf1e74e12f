// A point in time: seconds since 1970-01-01T00:00:00Z as a double.
//
//   foundation::Date anchor = foundation::Date::now();
//   anchor.ISO8601String();                      // "2024-01-02T03:04:05Z"
//   auto d = foundation::Date::fromISO8601String("2024-01-02T12:04:05.25+09:00");
//
// The double is kept exactly as given, so a date written somewhere as its
// `timeIntervalSince1970()` and read back compares equal.  Dates are finite
// and lie in the years 0001 to 9999 (the range an ISO 8601 text with a
// four-digit year can name); constructing one outside that range throws
// `DateError`.
#pragma once

#include "Platform/Foundation/Error.h"

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

inline constexpr std::string_view DateErrorDomain = "foundation.DateError";

// A time outside the representable range (code 1).
class DateError final : public LocalizedError {
public:
    static constexpr std::int64_t outOfRange = 1;
    explicit DateError(std::string message) : LocalizedError(std::move(message)) {}
    std::string domain() const override { return std::string(DateErrorDomain); }
    std::int64_t code() const override { return outOfRange; }
};

class Date {
public:
    // 0001-01-01T00:00:00Z, included.
    static constexpr double minimumTimeIntervalSince1970 = -62135596800.0;
    // 10000-01-01T00:00:00Z, excluded.
    static constexpr double maximumTimeIntervalSince1970 = 253402300800.0;

    // Throws DateError when the value is not finite or outside the range above.
    explicit Date(double timeIntervalSince1970);

    static Date now();
    // Throws DateError outside the range.
    static Date fromTimePoint(std::chrono::system_clock::time_point timePoint);

    double timeIntervalSince1970() const { return seconds_; }
    // The nearest time point of the system clock.  Throws DateError for a
    // date outside that clock's range (about the years 1678 to 2261).
    std::chrono::system_clock::time_point timePoint() const;

    // UTC with whole seconds (the fraction is dropped, rounding down):
    // "YYYY-MM-DDTHH:MM:SSZ".
    std::string ISO8601String() const;

    // Parses "YYYY-MM-DDTHH:MM:SS", an optional fraction ("." and one or more
    // digits), and a zone: "Z", "+HH:MM", "-HH:MM", "+HHMM" or "+HH".  The
    // date and time fields must be valid (no 24:00, no leap second 60).
    // Anything else, or a result outside the range, gives std::nullopt.
    static std::optional<Date> fromISO8601String(std::string_view text);

    friend bool operator==(const Date&, const Date&) = default;
    friend std::partial_ordering operator<=>(const Date&, const Date&) = default;

private:
    double seconds_;
};

}  // namespace foundation
