/*
 * Checks the SHA-256 and MD5 classes against fixed digests and against themselves. The one-shot
 * hash() is compared with literals first and then serves as the reference for update() and
 * finalize() on an object. Digests are turned into lowercase hex only where the other side is a
 * literal; elsewhere the raw results are compared.
 */
#include "Platform/Foundation/Digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        // High nibble first: 0xBA gives 'b' and then 'a', the order used in the expected strings.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

struct Vector {
    std::string input;
    const char* sha256;
    const char* md5;
};

TEST(Digest, KnownVectors) {
    const std::vector<Vector> vectors = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog",
         "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592",
         "9e107d9d372bb6826bd81d3542a419d6"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "7707d6ae4e027c70eea2a935c2296f21"},
        {std::string("\0\x01\xff", 3), "26a66b061e8f48f39927c312f25293959729eee95978e2892d49d3512a5cc092",
         "ffbb8cd5a232b7d906904533e9609f48"},
    };
    for (const auto& v : vectors) {
        // Cut to 40 characters because one input is a million characters long.
        SCOPED_TRACE(v.input.substr(0, 40));
        EXPECT_EQ(hex(foundation::SHA256::hash(v.input)), v.sha256);
        EXPECT_EQ(hex(foundation::MD5::hash(v.input)), v.md5);
    }
}

TEST(Digest, IncrementalEqualsOneShotForEverySplit) {
    std::vector<std::uint8_t> data(300);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    const auto sha = foundation::SHA256::hash(data);
    const auto md5 = foundation::MD5::hash(data);
    // Splits run 0, 37, 74 and so on up to 296, so the first part is empty once and the second
    // part never is.
    for (std::size_t split = 0; split <= data.size(); split += 37) {
        foundation::SHA256 s;
        foundation::MD5 m;
        std::span<const std::uint8_t> all(data);
        s.update(all.first(split));
        s.update(all.subspan(split));
        m.update(all.first(split));
        m.update(std::span<const std::uint8_t>());  // empty updates change nothing
        m.update(all.subspan(split));
        EXPECT_EQ(s.finalize(), sha) << split;
        EXPECT_EQ(m.finalize(), md5) << split;
    }
}

TEST(Digest, FinalizeStartsANewMessageAndMovedObjectsKeepTheirState) {
    foundation::SHA256 s;
    s.update("garbage");
    (void)s.finalize();
    // The digest matches only if finalize() left nothing of the earlier text in the state.
    s.update("abc");
    EXPECT_EQ(s.finalize(), foundation::SHA256::hash("abc"));

    foundation::MD5 m;
    m.update("ab");
    // The two bytes already taken in must travel with the move.
    foundation::MD5 moved = std::move(m);
    moved.update("c");
    EXPECT_EQ(moved.finalize(), foundation::MD5::hash("abc"));
}

}  // namespace
