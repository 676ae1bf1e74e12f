#pragma once
// Digests and encodings the emulator needs: MD5 of streamed bodies (parts,
// contents), HMAC-SHA256 for signed addresses, hex and Base64 texts.
// THREAD-SAFETY: a Md5 value is used by one thread at a time; the free
// functions are safe from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::emulator {

// Incremental MD5: update() with each chunk, finish() once.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(const void* data, std::size_t length);
    // The 16 raw digest bytes; the value cannot be updated afterwards.
    std::string finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

std::string md5(std::string_view bytes);
std::string hmacSha256(std::string_view key, std::string_view message);
std::string toHex(std::string_view bytes);
std::string base64Encode(std::string_view bytes);
// None when the text is not standard Base64 with padding.
std::optional<std::string> base64Decode(std::string_view text);
// Random bytes from the system's generator, as lower-case hex.
std::string randomHex(std::size_t byteCount);
// Compares in time independent of where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

} // namespace orvane::emulator
