#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace orvane::testing {

// Builds tar archives byte by byte, so tests can craft any header.
class TarArchiveBuilder {
public:
    // One 512-byte header block; every field can be set raw.
    struct Header {
        std::string name;
        std::string prefix;
        std::string size;   // raw field bytes; empty means the octal of `data`'s size
        std::string mtime = "00000000000";
        char typeflag = '0';
        std::string checksum = {};  // raw field bytes; empty means the correct sum
    };

    // Fills from the right, three bits a digit: 1000 gives "00000001750". Bits that need more than
    // `digits` digits are dropped.
    static std::string octal(std::uint64_t value, std::size_t digits = 11) {
        std::string s(digits, '0');
        for (std::size_t i = digits; i-- > 0 && value != 0; value >>= 3) {
            s[i] = static_cast<char>('0' + (value & 7));
        }
        return s;
    }

    static std::string headerBlock(const Header& h, std::size_t dataSize) {
        std::string block(512, '\0');
        put(block, 0, h.name, 100);
        put(block, 100, "0000644", 8);
        put(block, 124, h.size.empty() ? octal(dataSize) : h.size, 12);
        put(block, 136, h.mtime, 12);
        block[156] = h.typeflag;
        put(block, 257, std::string("ustar\0" "00", 8), 8);
        put(block, 345, h.prefix, 155);
        put(block, 148, h.checksum.empty() ? checksumField(block) : h.checksum, 8);
        return block;
    }

    // The sum of the block's bytes with the checksum field as spaces, as
    // GNU tar writes it: six octal digits, NUL, space.
    static std::string checksumField(std::string block) {
        std::memset(block.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : block) sum += c;
        return octal(sum, 6) + std::string("\0 ", 2);
    }

    static std::string padded(std::string data) {
        // Rounds up to whole blocks: 5000 becomes 5120, while 0 and 512 stay as they are.
        data.resize((data.size() + 511) / 512 * 512, '\0');
        return data;
    }

    // A pax record with its correct length prefix.
    static std::string paxRecord(const std::string& key, const std::string& value) {
        const std::string body = " " + key + "=" + value + "\n";
        std::size_t length = body.size() + 1;
        // The length counts its own digits, so it is raised until it fits: a body of 98 bytes
        // passes 99 and 100 and settles at 101.
        while (std::to_string(length).size() + body.size() != length) {
            ++length;
        }
        return std::to_string(length) + body;
    }

    TarArchiveBuilder& entry(const Header& h, const std::string& data = {}) {
        bytes_ += headerBlock(h, data.size());
        bytes_ += padded(data);
        return *this;
    }
    TarArchiveBuilder& file(const std::string& name, const std::string& data = {},
                            std::uint32_t mtime = 0) {
        return entry({name, "", "", octal(mtime), '0'}, data);
    }
    TarArchiveBuilder& folder(const std::string& name, std::uint32_t mtime = 0) {
        return entry({name, "", "", octal(mtime), '5'});
    }
    TarArchiveBuilder& pax(const std::string& records) {
        return entry({"PaxHeaders/x", "", "", "00000000000", 'x'}, records);
    }
    TarArchiveBuilder& raw(const std::string& bytes) {
        bytes_ += bytes;
        return *this;
    }
    TarArchiveBuilder& end() {
        bytes_ += std::string(1024, '\0');
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    // Cuts a value longer than `max`; one of exactly `max` bytes fills the field and leaves no
    // terminating NUL.
    static void put(std::string& block, std::size_t offset, const std::string& value, std::size_t max) {
        std::memcpy(block.data() + offset, value.data(), value.size() < max ? value.size() : max);
    }

    std::string bytes_;
};

}  // namespace orvane::testing
