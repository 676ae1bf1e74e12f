/*
 * Checks the frame codec and the strictness of value decoding without a socket. Frames are built
 * in memory, encoded, stripped of their length prefix and decoded again, then compared field by
 * field. Bodies broken on purpose must be refused, and mutated ones must be refused or encode back
 * to the very bytes they were read from. The tests share no state, and those for malformed bodies
 * rely on the exact byte layout of a frame.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Platform/Foundation/XPC/XPCFrame.h"

using foundation::XPCFrame;
using foundation::XPCValue;

namespace {

// decodeXPCFrameBody takes the body alone, so the length prefix that encodeXPCFrame puts in front
// has to come off first.
std::string bodyOf(const std::string& frame) { return frame.substr(foundation::kXPCFramePrefix); }

TEST(XPCFrame, EveryValueTypeRoundTrips) {
    XPCFrame frame;
    frame.kind = XPCFrame::Kind::request;
    // Eight different bytes, so a serial that is cut short or put together in another order does
    // not compare equal.
    frame.serial = 0x0102030405060708;
    frame.selector = "unarchiveAtPath:completion:";
    // Picks the edges of each type: null, both bools, the smallest int32, the largest int64, a
    // fraction with no exact binary form, non-ASCII text, an empty string and data that starts
    // with a zero byte.
    frame.values = {XPCValue(),
                    XPCValue(true),
                    XPCValue(false),
                    XPCValue(std::numeric_limits<std::int32_t>::min()),
                    XPCValue(std::int64_t{-1}),
                    XPCValue(std::numeric_limits<std::int64_t>::max()),
                    XPCValue(-0.1),
                    XPCValue(std::string("/tmp/a b/\xe3\x81\x82.orvanezip")),
                    XPCValue(std::string()),
                    XPCValue(foundation::XPCData{0, 255, 7}),
                    XPCValue(foundation::URL("file:///tmp/a%20b/"))};
    const auto encoded = foundation::encodeXPCFrame(frame);
    ASSERT_TRUE(encoded);
    // The prefix counts the body and not its own 4 bytes.
    EXPECT_EQ(foundation::xpcFrameBodyLength(encoded->data()), encoded->size() - 4);
    const auto decoded = foundation::decodeXPCFrameBody(bodyOf(*encoded));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, frame.kind);
    EXPECT_EQ(decoded->serial, frame.serial);
    EXPECT_EQ(decoded->selector, frame.selector);
    EXPECT_EQ(decoded->values, frame.values);
}

TEST(XPCFrame, RepliesCarryNoSelector) {
    XPCFrame reply;
    reply.kind = XPCFrame::Kind::reply;
    reply.serial = 9;
    // Encoding still succeeds with a selector set on a reply; the text is left out and decodes as
    // empty.
    reply.selector = "ignored";
    reply.values = {XPCValue(std::int32_t{11})};
    const auto decoded = foundation::decodeXPCFrameBody(bodyOf(*foundation::encodeXPCFrame(reply)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->selector, "");
    EXPECT_EQ(decoded->values, reply.values);
}

TEST(XPCFrame, MalformedBodiesAreRefused) {
    XPCFrame frame;
    frame.kind = XPCFrame::Kind::oneway;
    frame.selector = "note:";
    frame.values = {XPCValue(std::string("abc"))};
    const std::string good = bodyOf(*foundation::encodeXPCFrame(frame));
    ASSERT_TRUE(foundation::decodeXPCFrameBody(good));
    // kind(1) serial(8) selector(4+5) count(4) tag(1) length(4) "abc"
    const std::size_t countAt = 1 + 8 + 4 + 5;
    // countAt is 18, so the tag sits at 22, the string length at 23 to 26 and "abc" at 27 to 29.
    const std::size_t tagAt = countAt + 4;

    struct Case {
        const char* what;
        std::string body;
    };
    std::string unknownKind = good;
    unknownKind[0] = 9;
    std::string zeroKind = good;
    zeroKind[0] = 0;
    std::string unknownTag = good;
    unknownTag[tagAt] = 42;
    std::string longString = good;
    longString[tagAt + 4] = 4;  // claims 4 bytes, 3 follow
    std::string hugeCount = good;
    // Numbers are big-endian, so this sets the top byte of the count: 1 becomes 0x7f000001, far
    // more values than the body has bytes for.
    hugeCount[countAt] = '\x7f';
    std::string badBool = good.substr(0, tagAt) + std::string("\x01\x02", 2);
    // Claims a selector of 4096 bytes with nothing after it. The explicit size 4 is needed because
    // the literal starts with a zero byte, where a plain C string would end.
    std::string selectorPastEnd = good.substr(0, 1 + 8) + std::string("\x00\x00\x10\x00", 4);
    std::string notAURL = good;
    notAURL[tagAt] = static_cast<char>(foundation::XPCType::url);  // "abc" has no scheme
    const Case cases[] = {
        {"empty", ""},
        {"unknown kind", unknownKind},
        {"kind zero", zeroKind},
        {"unknown tag", unknownTag},
        {"string longer than the body", longString},
        {"count beyond the body", hugeCount},
        {"bool other than 0 or 1", badBool},
        {"url that does not parse", notAURL},
        {"selector past the end", selectorPastEnd},
        {"trailing byte", good + "x"},
        {"truncated", good.substr(0, good.size() - 1)},
        {"oversized", std::string(foundation::kXPCMaxFrameBody + 1, '\x02')},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(foundation::decodeXPCFrameBody(c.body)) << c.what;
    }
}

TEST(XPCFrame, OversizedMessagesAreNotEncoded) {
    XPCFrame frame;
    // The text alone fills the limit, so the kind, serial, count, tag and length around it push
    // the body over.
    frame.values = {XPCValue(std::string(foundation::kXPCMaxFrameBody, 'x'))};
    EXPECT_FALSE(foundation::encodeXPCFrame(frame));
}

TEST(XPCCodable, DecodingIsStrict) {
    std::int32_t i32 = 0;
    XPCValue wide(std::int64_t{1});
    // The value 1 would fit in 32 bits, but the width is part of the type and is not narrowed.
    EXPECT_FALSE(foundation::XPCCodable<std::int32_t>::decode(wide, i32));
    std::optional<std::string> text = "x";
    XPCValue none;
    // Null is a valid optional and must clear the "x" already there; the plain string below
    // refuses the same null.
    EXPECT_TRUE(foundation::XPCCodable<std::optional<std::string>>::decode(none, text));
    EXPECT_FALSE(text);
    std::string plain;
    EXPECT_FALSE(foundation::XPCCodable<std::string>::decode(none, plain));
}

}  // namespace

namespace {

// Every byte of a valid frame flipped, and every truncation: decoding either
// refuses or yields a frame that encodes back to the same body, and never
// reads past what it was given (the sanitizer build checks that).
TEST(XPCFrame, MutatedBodiesNeverMisread) {
    XPCFrame frame;
    frame.kind = XPCFrame::Kind::request;
    frame.serial = 3;
    frame.selector = "echo:number:reply:";
    frame.values = {XPCValue(std::string("/tmp/a")), XPCValue(std::int64_t{7}), XPCValue(),
                    XPCValue(true), XPCValue(foundation::URL("file:///tmp/"))};
    const std::string good = bodyOf(*foundation::encodeXPCFrame(frame));
    auto check = [](const std::string& body) {
        const auto decoded = foundation::decodeXPCFrameBody(body);
        if (decoded) {
            const auto again = foundation::encodeXPCFrame(*decoded);
            ASSERT_TRUE(again);
            // Equality with the input means that no two different bodies may decode to the same
            // frame.
            EXPECT_EQ(bodyOf(*again), body);
        }
    };
    for (std::size_t i = 0; i < good.size(); ++i) {
        // Flips the lowest bit, the highest bit, then all bits: a byte 3 becomes 2, 0x83 and 0xfc.
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
            std::string body = good;
            body[i] = static_cast<char>(body[i] ^ flip);
            check(body);
        }
        // Runs from the empty body up to one byte short of the whole.
        check(good.substr(0, i));
    }
}

}  // namespace
