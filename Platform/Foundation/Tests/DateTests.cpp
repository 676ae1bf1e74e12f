/*
 * Checks date conversion to and from ISO 8601 text and system clock time points, plus the shortest
 * decimal text of doubles. Most tests walk a table of inputs and expected results, and stream the
 * input into the failure message so that the failing row can be identified. Doubles are compared
 * with exact equality, so a rounding error of one unit in the last place fails; only the trip
 * through the system clock has a tolerance.
 */
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/NumberFormatting.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using foundation::Date;

TEST(Date, ISO8601StringIsUTCWithWholeSeconds) {
    const std::vector<std::pair<double, std::string>> table = {
        {1704164645.0, "2024-01-02T03:04:05Z"},
        {1704164645.999, "2024-01-02T03:04:05Z"},  // the fraction is dropped, not rounded up
        {0.0, "1970-01-01T00:00:00Z"},
        {-0.5, "1969-12-31T23:59:59Z"},            // before 1970 rounds down too
        {1709164800.0, "2024-02-29T00:00:00Z"},
        {1700000000.0, "2023-11-14T22:13:20Z"},
        {Date::minimumTimeIntervalSince1970, "0001-01-01T00:00:00Z"},
        {253402300799.0, "9999-12-31T23:59:59Z"},
    };
    for (const auto& [seconds, text] : table) {
        EXPECT_EQ(Date(seconds).ISO8601String(), text) << seconds;
    }
}

TEST(Date, RejectsValuesOutsideTheRepresentableYears) {
    // The range is half open: the maximum itself is refused, while the minimum is accepted and
    // only the next double below it fails.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), Date::maximumTimeIntervalSince1970,
                       std::nextafter(Date::minimumTimeIntervalSince1970, -1e300), 1e300}) {
        EXPECT_THROW(Date{bad}, foundation::DateError) << bad;
    }
}

TEST(Date, KeepsTheExactDoubleAndOrders) {
    const double odd = 1704164645.123456789;
    EXPECT_EQ(Date(odd).timeIntervalSince1970(), odd);
    // The two values are adjacent doubles, 2^-52 apart, so ordering must not apply any tolerance.
    EXPECT_LT(Date(1.0), Date(std::nextafter(1.0, 2.0)));
    EXPECT_EQ(Date(0.0), Date(-0.0));

    const auto now = std::chrono::system_clock::now();
    const auto back = Date::fromTimePoint(now).timePoint();
    // Near 1.7e9 seconds neighbouring doubles lie 2^-22 s apart, about 0.24 microseconds, so the
    // nanoseconds of the clock cannot survive exactly.
    EXPECT_LE(std::chrono::abs(back - now), std::chrono::microseconds(1));
}

TEST(Date, TimePointsOutsideTheSystemClocksRangeAreRefused) {
    using std::chrono::seconds;
    // 2100-01-01 and 1800-01-01 convert exactly; the ends of the date range
    // lie beyond 64-bit nanoseconds and must not wrap around.
    EXPECT_EQ(Date(4102444800.0).timePoint().time_since_epoch(), seconds(4102444800));
    EXPECT_EQ(Date(-5364662400.0).timePoint().time_since_epoch(), seconds(-5364662400));
    // Signed 64-bit nanoseconds reach about 9.22e9 seconds either side of 1970, so 9.3e9 and
    // -9.3e9 fall just outside.
    for (double far : {Date::minimumTimeIntervalSince1970, 253402300799.0, 9.3e9, -9.3e9}) {
        EXPECT_THROW((void)Date(far).timePoint(), foundation::DateError) << far;
    }
}

TEST(Date, ParsesISO8601WithFractionsAndOffsets) {
    // The offset is subtracted to reach UTC: 12:04:05+09:00 gives 03:04:05Z, and 22:04:05-05:00 on
    // 1 January gives 03:04:05Z on the 2nd. Before 1970 the fraction still counts forward:
    // 23:59:59.001 is -1 + 0.001 = -0.999.
    const std::vector<std::pair<std::string, double>> table = {
        {"2024-01-02T03:04:05Z", 1704164645.0},
        {"2024-01-02T03:04:05.25Z", 1704164645.25},
        {"2024-01-02T03:04:05.000Z", 1704164645.0},
        {"2024-01-02T12:04:05+09:00", 1704164645.0},
        {"2024-01-02T12:04:05+0900", 1704164645.0},
        {"2024-01-02T12:04:05+09", 1704164645.0},
        {"2024-01-01T22:04:05-05:00", 1704164645.0},
        {"2024-01-02T03:04:05-00:00", 1704164645.0},
        {"2024-01-02T08:34:05.5+05:30", 1704164645.5},
        {"1969-12-31T23:59:59.5Z", -0.5},
        {"1969-12-31T23:59:59.001Z", -0.999},
        {"0001-01-01T00:00:00Z", Date::minimumTimeIntervalSince1970},
        {"9999-12-31T23:59:59Z", 253402300799.0},
    };
    for (const auto& [text, seconds] : table) {
        const auto date = Date::fromISO8601String(text);
        // ASSERT leaves the test here, so an empty optional is not dereferenced below.
        ASSERT_TRUE(date.has_value()) << text;
        EXPECT_EQ(date->timeIntervalSince1970(), seconds) << text;
    }
    // Long fractions round once, to the nearest double of the decimal value.
    EXPECT_EQ(Date::fromISO8601String("2024-01-02T03:04:05.123456789Z")->timeIntervalSince1970(),
              1704164645.123456789);
}

// The last row is well formed, but its offset moves it to 23:00 UTC on the previous day, before
// the minimum.
TEST(Date, RejectsMalformedOrImpossibleTexts) {
    const std::vector<std::string> bad = {
        "",
        "2024-01-02",
        "2024-01-02T03:04:05",      // no zone: ambiguous
        "2024-01-02 03:04:05Z",
        "2024-1-02T03:04:05Z",
        "2024-13-01T00:00:00Z",
        "2023-02-29T00:00:00Z",     // not a leap year
        "2024-04-31T00:00:00Z",
        "2024-01-02T24:00:00Z",
        "2024-01-02T03:60:00Z",
        "2024-01-02T03:04:60Z",
        "2024-01-02T03:04:05.Z",
        "2024-01-02T03:04:05+9:00",
        "2024-01-02T03:04:05+09:",
        "2024-01-02T03:04:05+24:00",
        "2024-01-02T03:04:05+09:60",
        "2024-01-02T03:04:05Zjunk",
        "2024-01-02t03:04:05z",
        "+2024-01-02T03:04:05Z",
        "0000-01-01T00:00:00Z",     // before the first representable year
        "0001-01-01T00:00:00+01:00",
    };
    for (const auto& text : bad) {
        EXPECT_EQ(Date::fromISO8601String(text), std::nullopt) << text;
    }
}

TEST(Date, ISO8601TextReadsBackAsTheWholeSecond) {
    for (double seconds : {1704164645.75, -1.25, 951782400.0 /* 2000-02-29 */, 4102444800.0}) {
        const auto back = Date::fromISO8601String(Date(seconds).ISO8601String());
        ASSERT_TRUE(back.has_value());
        // Floor, unlike truncation, matches the formatter for negative values: -1.25 is written as
        // 23:59:58 and reads back as -2.
        EXPECT_EQ(back->timeIntervalSince1970(), std::floor(seconds));
    }
}

TEST(NumberFormatting, ShortestDecimalString) {
    // The sum 0.1 + 0.2 is a different double from 0.3, so it needs 17 significant digits, whereas
    // 5e-324, the smallest positive double, needs one.
    const std::vector<std::pair<double, std::string>> table = {
        {0.1, "0.1"},
        {1.5, "1.5"},
        {100.0, "100"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},
        {-0.0, "-0"},
        {5e-324, "5e-324"},
        {123456.789, "123456.789"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& [value, text] : table) {
        EXPECT_EQ(foundation::shortestDecimalString(value), text);
    }
    EXPECT_EQ(foundation::shortestDecimalString(std::nan("")), "nan");
}

TEST(NumberFormatting, EveryTextReadsBackToTheSameDouble) {
    // The fixed seed yields the same sequence on each run, so a failure can be reproduced.
    std::mt19937_64 random(42);
    for (int i = 0; i < 2000; ++i) {
        double value;
        const std::uint64_t bits = random();
        // Random bit patterns spread over signs and exponents, which uniformly drawn values would
        // not.
        std::memcpy(&value, &bits, sizeof value);
        // Infinities and NaNs are skipped; a NaN would fail the equality check even after a
        // correct trip.
        if (!std::isfinite(value)) {
            continue;
        }
        const std::string text = foundation::shortestDecimalString(value);
        double back = 0;
        // from_chars ignores the locale and leaves back at 0 when parsing fails, so unreadable
        // text shows up as a mismatch for nonzero values.
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(back, value) << text;
        EXPECT_EQ(text.find(','), std::string::npos);
    }
}

}  // namespace
