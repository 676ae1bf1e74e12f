// The wire form of XPC messages: length-prefixed frames of typed values.
//
// A frame is a 4-byte big-endian body length followed by the body:
//   kind (1 byte), serial (8 bytes, big-endian),
//   for requests and one-way messages: the selector as a string,
//   the value count (4 bytes), then each value as its tag (1 byte) and
//   payload: bool 1 byte (0 or 1); int32 4 and int64 8 bytes big-endian;
//   double the 8 bytes of its IEEE-754 form, big-endian; string, data and
//   url (its absolute text) a 4-byte length and the bytes; none nothing.
// A request expects exactly one reply carrying its serial; a one-way message
// carries serial 0.  `replyDropped` tells the requester that the receiver
// let go of the reply block without calling it.
//
// Decoding is strict: a body longer than `kXPCMaxFrameBody`, an unknown kind
// or tag, a length past the end, a bool other than 0 or 1, a url whose text
// is no absolute URL and bytes left over all make the frame malformed, which ends the connection.
//
// THREAD-SAFETY: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/XPC/XPCValue.h"

namespace foundation {

// The largest frame body accepted or sent (1 MiB).
inline constexpr std::size_t kXPCMaxFrameBody = 1024 * 1024;
// The size of the length prefix.
inline constexpr std::size_t kXPCFramePrefix = 4;

struct XPCFrame {
    enum class Kind : std::uint8_t { request = 1, oneway = 2, reply = 3, replyDropped = 4 };

    Kind kind = Kind::oneway;
    std::uint64_t serial = 0;
    std::string selector;  // requests and one-way messages only
    std::vector<XPCValue> values;
};

// The frame with its length prefix; none when its body would exceed
// kXPCMaxFrameBody.
std::optional<std::string> encodeXPCFrame(const XPCFrame& frame);

// The frame of `body` (without its prefix); none when it is malformed.
std::optional<XPCFrame> decodeXPCFrameBody(std::string_view body);

// The body length that a 4-byte prefix announces.
std::uint32_t xpcFrameBodyLength(const char* prefix);

}  // namespace foundation
