/*
 * Turns an XPCFrame into bytes and back. Encoding appends everything to one string, leaving room
 * for the length prefix and filling it in last, once the body size is known. Decoding moves a
 * Reader over a body whose prefix is already stripped and gives up at the first field that does
 * not fit. encodeValue and decodeValue have to stay mirror images: the same tag, width and byte
 * order for each type.
 */
#include "Platform/Foundation/XPC/XPCFrame.h"

#include <bit>
#include <cstring>

namespace foundation {
namespace {

// Writes the low `bytes` bytes of the value, most significant first: 258 in 4 bytes becomes 00 00
// 01 02. Higher bits are dropped silently, so the width must suit the value.
void putInt(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

void putBytes(std::string& out, const void* data, std::size_t size) {
    // A size beyond 32 bits would lose its high part here, but a frame holding that much is over
    // the limit and encodeXPCFrame refuses it.
    putInt(out, size, 4);
    out.append(static_cast<const char*>(data), size);
}

// A cursor over borrowed bytes. offset_ never passes data_.size(), so the unsigned subtractions
// cannot wrap. Views handed out by bytes() live only as long as the underlying buffer.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    bool integer(std::uint64_t& value, std::size_t bytes) {
        if (data_.size() - offset_ < bytes) {
            return false;
        }
        value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            // Without the cast a byte of 0x80 or more could be sign-extended and set all the
            // higher bits of the result.
            value = (value << 8) | static_cast<unsigned char>(data_[offset_ + i]);
        }
        offset_ += bytes;
        return true;
    }

    bool bytes(std::string_view& out) {
        std::uint64_t length = 0;
        // The length is read first, so the remainder is measured from behind it. Comparing with
        // the remainder also avoids an offset_ + length that might overflow.
        if (!integer(length, 4) || data_.size() - offset_ < length) {
            return false;
        }
        out = data_.substr(offset_, length);
        offset_ += length;
        return true;
    }

    std::size_t remaining() const { return data_.size() - offset_; }

private:
    std::string_view data_;
    std::size_t offset_ = 0;
};

void encodeValue(std::string& out, const XPCValue& value) {
    out.push_back(static_cast<char>(xpcTypeOf(value)));
    switch (xpcTypeOf(value)) {
    case XPCType::none:
        break;
    case XPCType::boolean:
        out.push_back(std::get<bool>(value) ? 1 : 0);
        break;
    case XPCType::int32:
        // Going through the unsigned type of the same width keeps the two's complement pattern: -1
        // is sent as ff ff ff ff, and decodeValue reverses the casts.
        putInt(out, static_cast<std::uint32_t>(std::get<std::int32_t>(value)), 4);
        break;
    case XPCType::int64:
        putInt(out, static_cast<std::uint64_t>(std::get<std::int64_t>(value)), 8);
        break;
    case XPCType::float64:
        putInt(out, std::bit_cast<std::uint64_t>(std::get<double>(value)), 8);
        break;
    case XPCType::string: {
        const auto& s = std::get<std::string>(value);
        putBytes(out, s.data(), s.size());
        break;
    }
    case XPCType::data: {
        const auto& d = std::get<XPCData>(value);
        putBytes(out, d.data(), d.size());
        break;
    }
    case XPCType::url: {
        const auto& text = std::get<URL>(value).absoluteString();
        putBytes(out, text.data(), text.size());
        break;
    }
    }
}

bool decodeValue(Reader& in, XPCValue& value) {
    std::uint64_t tag = 0;
    if (!in.integer(tag, 1)) {
        return false;
    }
    std::uint64_t n = 0;
    std::string_view bytes;
    switch (static_cast<XPCType>(tag)) {
    case XPCType::none:
        value = std::monostate{};
        return true;
    case XPCType::boolean:
        if (!in.integer(n, 1) || n > 1) {
            return false;
        }
        value = n == 1;
        return true;
    case XPCType::int32:
        if (!in.integer(n, 4)) {
            return false;
        }
        value = static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
        return true;
    case XPCType::int64:
        if (!in.integer(n, 8)) {
            return false;
        }
        value = static_cast<std::int64_t>(n);
        return true;
    case XPCType::float64:
        if (!in.integer(n, 8)) {
            return false;
        }
        value = std::bit_cast<double>(n);
        return true;
    case XPCType::string:
        if (!in.bytes(bytes)) {
            return false;
        }
        // Copied, because the view points into the caller's body.
        value = std::string(bytes);
        return true;
    case XPCType::data:
        if (!in.bytes(bytes)) {
            return false;
        }
        value = XPCData(bytes.begin(), bytes.end());
        return true;
    case XPCType::url: {
        if (!in.bytes(bytes)) {
            return false;
        }
        auto url = URL::parse(bytes);
        if (!url) {
            return false;
        }
        value = std::move(*url);
        return true;
    }
    }
    // Unknown tags end up here; the switch has no default.
    return false;
}

// Encoder and decoder both ask this, so they agree on whether a selector field is present.
bool hasSelector(XPCFrame::Kind kind) {
    return kind == XPCFrame::Kind::request || kind == XPCFrame::Kind::oneway;
}

}  // namespace

std::optional<std::string> encodeXPCFrame(const XPCFrame& frame) {
    std::string out(kXPCFramePrefix, '\0');
    out.push_back(static_cast<char>(frame.kind));
    putInt(out, frame.serial, 8);
    if (hasSelector(frame.kind)) {
        putBytes(out, frame.selector.data(), frame.selector.size());
    }
    putInt(out, frame.values.size(), 4);
    for (const auto& value : frame.values) {
        encodeValue(out, value);
        // Checked after each value, so an oversized message stops early instead of being encoded
        // in full.
        if (out.size() - kXPCFramePrefix > kXPCMaxFrameBody) {
            return std::nullopt;
        }
    }
    const std::size_t body = out.size() - kXPCFramePrefix;
    // Still needed after the loop: a frame without values never enters it, yet its selector alone
    // may be too long.
    if (body > kXPCMaxFrameBody) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kXPCFramePrefix; ++i) {
        // The shifts run 24, 16, 8, 0. A reply without values has a body of 1 + 8 + 4 = 13 bytes,
        // giving the prefix 00 00 00 0d.
        out[i] = static_cast<char>((body >> (8 * (kXPCFramePrefix - 1 - i))) & 0xff);
    }
    return out;
}

std::optional<XPCFrame> decodeXPCFrameBody(std::string_view body) {
    if (body.size() > kXPCMaxFrameBody) {
        return std::nullopt;
    }
    Reader in(body);
    XPCFrame frame;
    std::uint64_t kind = 0;
    // The range must follow the enumerators of Kind, since the cast below checks nothing.
    if (!in.integer(kind, 1) || kind < 1 || kind > 4) {
        return std::nullopt;
    }
    frame.kind = static_cast<XPCFrame::Kind>(kind);
    if (!in.integer(frame.serial, 8)) {
        return std::nullopt;
    }
    if (hasSelector(frame.kind)) {
        std::string_view selector;
        if (!in.bytes(selector)) {
            return std::nullopt;
        }
        frame.selector = std::string(selector);
    }
    std::uint64_t count = 0;
    // Every value takes at least its tag byte, so a count beyond the bytes
    // left is malformed before anything is reserved for it.
    if (!in.integer(count, 4) || count > in.remaining()) {
        return std::nullopt;
    }
    frame.values.resize(count);
    for (auto& value : frame.values) {
        if (!decodeValue(in, value)) {
            return std::nullopt;
        }
    }
    if (in.remaining() != 0) {
        return std::nullopt;
    }
    return frame;
}

// Reads exactly kXPCFramePrefix bytes. The length is returned as announced; kXPCMaxFrameBody is
// not applied here.
std::uint32_t xpcFrameBodyLength(const char* prefix) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kXPCFramePrefix; ++i) {
        length = (length << 8) | static_cast<unsigned char>(prefix[i]);
    }
    return length;
}

}  // namespace foundation
