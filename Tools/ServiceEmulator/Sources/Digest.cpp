/*
 * Wraps OpenSSL's HMAC, random generator and constant-time comparison for std::string, and writes
 * bytes as hex. Failures of HMAC or the generator are thrown.
 */
#include "Tools/ServiceEmulator/Sources/Digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace orvane::emulator {

std::string hmacSha256(std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length))
        throw std::runtime_error("HMAC-SHA256 is not available");
    // The explicit length keeps zero bytes in the digest.
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t c : bytes) {
        // High half first: 0xA7 becomes "a7".
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    }
    return out;
}

std::string toHex(std::string_view bytes) {
    return toHex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string randomHex(std::size_t byteCount) {
    std::string bytes(byteCount, '\0');
    // Only 1 means success; without the test, the zero-filled buffer could be returned as random.
    // 32 bytes give 64 characters.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(byteCount)) != 1)
        throw std::runtime_error("no random bytes available");
    return toHex(bytes);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both texts.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace orvane::emulator
