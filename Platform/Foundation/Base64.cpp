/*
 * Converts bytes to padded Base64 text and back with OpenSSL's block functions. Both directions
 * walk the input in large pieces and append each result to one output buffer, which is first
 * enlarged to hold what OpenSSL writes. Decoding checks length, padding and alphabet before
 * OpenSSL sees the text, and removes the bytes that stand for padding once, at the end.
 */
#include "Platform/Foundation/Base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace foundation {

namespace {

// OpenSSL's block functions take an int length; feed them in pieces that are
// whole groups (3 input bytes when encoding, 4 characters when decoding).
constexpr std::size_t kEncodeChunk = 3 * 1024 * 1024;
constexpr std::size_t kDecodeChunk = 4 * 1024 * 1024;

bool isAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

std::string base64EncodedString(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4 + 1);
    // Every piece but the last is a multiple of 3 bytes, so "=" can appear only at the very end of
    // the joined text.
    for (std::size_t offset = 0; offset < bytes.size(); offset += kEncodeChunk) {
        const std::size_t n = std::min(kEncodeChunk, bytes.size() - offset);
        const std::size_t start = out.size();
        out.resize(start + (n + 2) / 3 * 4 + 1);  // EVP_EncodeBlock writes a final NUL
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                            bytes.data() + offset, static_cast<int>(n));
        // Cuts off the NUL so that the next piece follows directly. For 5 bytes the buffer grows
        // by 9 characters and 8 remain.
        out.resize(start + static_cast<std::size_t>(written));
    }
    return out;
}

std::string base64EncodedString(std::string_view bytes) {
    return base64EncodedString(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64Decoded(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // A non-empty text has at least 4 characters here, so size() - 2 is a valid index.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    const std::size_t body = text.size() - padding;
    // OpenSSL skips some surrounding whitespace, so this check is what makes decoding strict.
    // "A===" counts as 2 padding characters, and the "=" left in the body fails.
    if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(body), isAlphabet)) {
        return std::nullopt;  // a bad character, or "=" before the end
    }

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t offset = 0; offset < text.size(); offset += kDecodeChunk) {
        const std::size_t n = std::min(kDecodeChunk, text.size() - offset);
        const std::size_t start = out.size();
        out.resize(start + n / 4 * 3);
        const int written =
            EVP_DecodeBlock(out.data() + start,
                            reinterpret_cast<const unsigned char*>(text.data() + offset),
                            static_cast<int>(n));
        if (written < 0 || static_cast<std::size_t>(written) != n / 4 * 3) {
            return std::nullopt;
        }
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    out.resize(out.size() - padding);
    return out;
}

}  // namespace foundation
