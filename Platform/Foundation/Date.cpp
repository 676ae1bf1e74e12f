/*
 * Converts between a date held as seconds since 1970 in a double, system clock time points and ISO
 * 8601 text. The constructor enforces the supported range, so every date built from a number
 * passes that check. Parsing reads the text from left to right with a shared position, computes
 * whole UTC seconds, and joins them with the fraction as decimal text, so that only one rounding
 * takes place. Bad text gives nullopt, while a number out of range throws.
 */
#include "Platform/Foundation/Date.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace foundation {

namespace {

using namespace std::chrono;

// The upper bound is exclusive. NaN and infinities are refused first.
bool inRange(double t) {
    return std::isfinite(t) && t >= Date::minimumTimeIntervalSince1970 &&
           t < Date::maximumTimeIntervalSince1970;
}

// Pads with zeros on the left, so 7 with width 2 gives "07"; a longer value is not cut. A minus
// sign would end up behind the zeros, so callers pass values that are not negative.
void appendPadded(std::string& out, long long value, int width) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    for (auto len = end - buffer; len < width; ++len) {
        out.push_back('0');
    }
    out.append(buffer, end);
}

// Reads exactly `width` decimal digits at `pos`.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t width, int& value) {
    // The position moves only when all digits were read. Callers ask for at most 4 digits, so the
    // value cannot overflow an int.
    if (pos + width > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    pos += width;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// 1 - 0.<digits> as a digit string of the same length (digits not all zero).
std::string complementFraction(std::string_view digits) {
    // Digits before the last non-zero one are subtracted from 9 and that one from 10, which
    // settles the borrow without arithmetic on the whole number: "25" becomes "75". Without a
    // non-zero digit there would be no valid index.
    std::string out(digits);
    std::size_t last = out.find_last_not_of('0');
    for (std::size_t i = 0; i < last; ++i) {
        out[i] = static_cast<char>('9' - (out[i] - '0'));
    }
    out[last] = static_cast<char>('0' + (10 - (out[last] - '0')));
    return out;
}

}  // namespace

Date::Date(double timeIntervalSince1970) : seconds_(timeIntervalSince1970) {
    if (!inRange(timeIntervalSince1970)) {
        throw DateError("date outside the years 0001 to 9999");
    }
}

Date Date::now() { return fromTimePoint(system_clock::now()); }

// A double near the present day resolves about a quarter of a microsecond, so finer parts of the
// time point are lost.
Date Date::fromTimePoint(system_clock::time_point timePoint) {
    return Date(duration<double>(timePoint.time_since_epoch()).count());
}

system_clock::time_point Date::timePoint() const {
    // The system clock counts nanoseconds in 64 bits; converting a value
    // beyond that would overflow.
    constexpr double limit = 9.2e9;  // seconds, inside +-2^63 ns
    // Written as a negated "less than" so that a NaN would be refused as well.
    if (!(std::abs(seconds_) < limit)) {
        throw DateError("date outside the range of the system clock (the years 1678 to 2261)");
    }
    return system_clock::time_point(
        round<system_clock::duration>(duration<double>(seconds_)));
}

std::string Date::ISO8601String() const {
    // Rounds down, not toward zero, and drops the fraction: -0.5 becomes -1 and prints as
    // 1969-12-31T23:59:59Z. Taking the day with floor as well keeps the time of day from being
    // negative before 1970.
    const auto whole = static_cast<long long>(std::floor(seconds_));
    const sys_seconds point{seconds{whole}};
    const sys_days day = floor<days>(point);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> time{point - day};

    std::string out;
    out.reserve(20);
    appendPadded(out, static_cast<int>(ymd.year()), 4);
    out.push_back('-');
    appendPadded(out, static_cast<unsigned>(ymd.month()), 2);
    out.push_back('-');
    appendPadded(out, static_cast<unsigned>(ymd.day()), 2);
    out.push_back('T');
    appendPadded(out, time.hours().count(), 2);
    out.push_back(':');
    appendPadded(out, time.minutes().count(), 2);
    out.push_back(':');
    appendPadded(out, time.seconds().count(), 2);
    out.push_back('Z');
    return out;
}

std::optional<Date> Date::fromISO8601String(std::string_view text) {
    std::size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!readDigits(text, pos, 4, y) || !expect(text, pos, '-') || !readDigits(text, pos, 2, mo) ||
        !expect(text, pos, '-') || !readDigits(text, pos, 2, d) || !expect(text, pos, 'T') ||
        !readDigits(text, pos, 2, h) || !expect(text, pos, ':') || !readDigits(text, pos, 2, mi) ||
        !expect(text, pos, ':') || !readDigits(text, pos, 2, s)) {
        return std::nullopt;
    }
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                             day{static_cast<unsigned>(d)}};
    // ok() refuses days that the month does not have, such as 30 February. A seconds value of 60
    // is refused too, so leap seconds do not parse.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) {
        return std::nullopt;
    }

    std::string_view fraction;
    if (expect(text, pos, '.')) {
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            ++pos;
        }
        if (pos == start) {
            return std::nullopt;
        }
        fraction = text.substr(start, pos - start);
        // Trailing zeros go, so "250" becomes "25" and "000" becomes empty and is treated as no
        // fraction. This also gives complementFraction() the non-zero digit it needs.
        fraction = fraction.substr(0, fraction.find_last_not_of('0') + 1);  // npos + 1 == 0
    }

    int offsetSeconds = 0;
    if (expect(text, pos, 'Z')) {
        // UTC
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!readDigits(text, pos, 2, oh)) {
            return std::nullopt;
        }
        // Minutes are optional and so is the colon: "+05", "+0530" and "+05:30" are accepted, but
        // "+05:" fails for lack of digits.
        if (pos < text.size()) {
            expect(text, pos, ':');
            if (!readDigits(text, pos, 2, om)) {
                return std::nullopt;
            }
        }
        if (oh > 23 || om > 59) {
            return std::nullopt;
        }
        offsetSeconds = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) {
        return std::nullopt;
    }

    // The offset is subtracted because the text gives local time: 12:00:00+05:30 has an offset of
    // 19800 seconds and means 06:30:00 UTC.
    const std::int64_t whole = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                               h * 3600 + mi * 60 + s - offsetSeconds;
    // Build the decimal text of the value and let from_chars round it once.
    std::string decimal;
    // Before 1970 the fraction still counts forward from the whole second, so it cannot simply be
    // appended. A whole of -1 with fraction "25" means -0.75: the text is "-", then 0, then the
    // complement "75".
    if (fraction.empty()) {
        decimal = std::to_string(whole);
    } else if (whole >= 0) {
        decimal = std::to_string(whole) + "." + std::string(fraction);
    } else {
        // whole + 0.f == -((-whole - 1) + (1 - 0.f))
        decimal = "-" + std::to_string(-whole - 1) + "." + complementFraction(fraction);
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
    // Checking the range here returns nullopt where the constructor would throw. It is done on the
    // rounded value, so a fraction that rounds up to the upper bound is refused too.
    if (ec != std::errc() || end != decimal.data() + decimal.size() || !inRange(value)) {
        return std::nullopt;
    }
    return Date(value);
}

}  // namespace foundation
