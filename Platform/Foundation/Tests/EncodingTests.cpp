#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/Digest.h"
#include "Platform/Foundation/Unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},  // the two non-alphanumeric characters
    };
    for (const auto& [plain, encoded] : table) {
        EXPECT_EQ(foundation::base64EncodedString(plain), encoded);
        EXPECT_EQ(foundation::base64Decoded(encoded), bytesOf(plain)) << encoded;
    }
}

TEST(Base64, MD5OfNoBytesHasTheContentMD5Form) {
    const auto digest = foundation::MD5::hash(std::string_view());
    EXPECT_EQ(foundation::base64EncodedString(digest), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(Base64, RoundTripsEveryByteValueAndLargeBuffers) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(foundation::base64Decoded(foundation::base64EncodedString(all)), all);

    // Larger than the pieces handed to the library at once, and not a
    // multiple of three, so the pieces must join without padding inside.
    std::vector<std::uint8_t> big(7 * 1024 * 1024 + 1);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11));
    }
    const std::string text = foundation::base64EncodedString(big);
    EXPECT_EQ(text.size(), (big.size() + 2) / 3 * 4);
    EXPECT_EQ(text.find('='), text.size() - 1);  // size % 3 == 2: one "=" at the very end
    EXPECT_EQ(foundation::base64Decoded(text), big);
}

TEST(Base64, RejectsMalformedText) {
    const std::vector<std::string> bad = {
        "Zg",         "Zg=",        "Z===",     "====",     "=Zg=",      "Zm=v",
        "Zg==Zg==",   "Zm9v\n",     " Zm9v",    "Zm9v ",    "Zm9-",      "Zm9_",
        "Zm9vYg=?",   "\xff\xff\xff\xff", std::string("Zm\0v", 4), "Zm9vY",
    };
    for (const auto& text : bad) {
        EXPECT_EQ(foundation::base64Decoded(text), std::nullopt) << text;
    }
}

TEST(Unicode, NormalisesToComposedForm) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"e\xCC\x81", "\xC3\xA9"},                          // e + combining acute -> é
        {"\xC3\xA9", "\xC3\xA9"},                           // already composed
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C"},  // Hangul jamo -> 한
        {"\xE2\x84\xAB", "\xC3\x85"},                       // ANGSTROM SIGN -> Å (singleton)
        {"\xE0\xA4\x95\xE0\xA4\xBC", "\xE0\xA4\x95\xE0\xA4\xBC"},  // QA stays decomposed (exclusion)
        {"\xEF\xAC\x81", "\xEF\xAC\x81"},                   // ligature fi: compatibility only, kept
        {"a\xCC\x81\xCC\xA3", "\xE1\xBA\xA1\xCC\x81"},      // marks reordered, then composed
        {"", ""},
        {std::string("a\0b", 3), std::string("a\0b", 3)},   // NUL is an ordinary character
    };
    for (const auto& [input, expected] : table) {
        EXPECT_EQ(foundation::normalizedNFC(input), expected) << input;
    }
}

TEST(Unicode, CanonicalEquivalence) {
    EXPECT_TRUE(foundation::isCanonicallyEquivalent("Caf\xC3\xA9", "Cafe\xCC\x81"));
    EXPECT_TRUE(foundation::isCanonicallyEquivalent("a\xCC\xA3\xCC\x81", "a\xCC\x81\xCC\xA3"));
    EXPECT_TRUE(foundation::isCanonicallyEquivalent("", ""));
    EXPECT_FALSE(foundation::isCanonicallyEquivalent("\xC3\x89", "\xC3\xA9"));  // case matters
    EXPECT_FALSE(foundation::isCanonicallyEquivalent("\xEF\xAC\x81", "fi"));    // compatibility is not enough
    EXPECT_FALSE(foundation::isCanonicallyEquivalent("abc", "abcd"));
}

TEST(Unicode, InvalidUTF8IsAnError) {
    const std::vector<std::string> bad = {
        "\xFF",              // never valid
        "abc\xC3",           // truncated sequence
        "\x80",              // stray continuation byte
        "\xC0\xAF",          // overlong "/"
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
    };
    for (const auto& text : bad) {
        EXPECT_THROW(foundation::normalizedNFC(text), foundation::UnicodeError) << text.size();
        EXPECT_THROW(foundation::isCanonicallyEquivalent("x", text), foundation::UnicodeError);
    }
}

}  // namespace
