/*
 * Checks the text form of a UUID against a fixed example and the all-zero value, and checks that
 * random ones are well formed and do not repeat.
 */
#include "Platform/Foundation/UUID.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

TEST(UUID, TextIsUpperCaseHexInFiveGroups) {
    const foundation::UUID known({0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A, 0x93, 0xFC, 0x0C,
                                  0x24, 0x7A, 0x3E, 0x6E, 0x5F});
    EXPECT_EQ(known.uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(foundation::UUID(foundation::UUID::Bytes{}).uuidString(),
              "00000000-0000-0000-0000-000000000000");
}

TEST(UUID, RandomIdentifiersAreVersion4AndDistinct) {
    // The third group must open with 4, the version digit, and the fourth with 8, 9, A or B, whose
    // top two bits are 10.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string text = foundation::UUID::random().uuidString();
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
