/*
 * Checks the two directions between ISO date text and milliseconds since 1970 in UTC: reading
 * gives no value for text without a zone, seconds or a real calendar day, and writing gives a
 * fixed-width UTC form that reads back to the same number.
 */
#include "Tools/ServiceEmulator/Sources/IsoDate.h"

#include <gtest/gtest.h>

namespace orvane::emulator {
namespace {

TEST(IsoDateTest, ReadsZonedDatesToTheMillisecond) {
    constexpr std::int64_t may1noonUTC = 1714564800000;
    // Offsets are taken off to reach UTC: 14:00 at +02:00 and 11:30 at -0030 are both noon.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"2024-05-01T12:00:00Z", may1noonUTC},
        {"2024-05-01T14:00:00.250+02:00", may1noonUTC + 250},
        {"2024-05-01T11:30:00.123-0030", may1noonUTC + 123},
        {"2024-05-01t12:00:00,5z", may1noonUTC + 500},
        {"2024-05-01T12:00:00.1239Z", may1noonUTC + 123},  // cut, not rounded
        {"1969-12-31T23:59:59.999Z", -1},
        {"2024-05-01T12:00:00", std::nullopt},  // no zone
        {"2023-02-29T12:00:00Z", std::nullopt},
        {"2024-05-01T12:00Z", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseIsoDate(text), expected) << text;
}

TEST(IsoDateTest, WritesWhatItReads) {
    // -1 is the last millisecond of 1969, where division that rounds toward zero would pick the
    // wrong second.
    for (std::int64_t ms : {std::int64_t{0}, std::int64_t{1714564800123}, std::int64_t{-1}}) {
        std::string text = formatIsoDate(ms);
        EXPECT_EQ(text.size(), 24u) << text;
        EXPECT_EQ(parseIsoDate(text), ms) << text;
    }
    EXPECT_EQ(formatIsoDate(1714564800123), "2024-05-01T12:00:00.123Z");
}

} // namespace
} // namespace orvane::emulator
