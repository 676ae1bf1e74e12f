#pragma once
// What the emulator's signed addresses and tokens need besides Foundation's
// digests and Base64: HMAC-SHA256, hex text, random identifiers, and a
// comparison that takes the same time wherever the texts differ.
// THREAD-SAFETY: safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane::emulator {

// The 32 raw bytes of HMAC-SHA256.
std::string hmacSha256(std::string_view key, std::string_view message);
// Lower-case hex.
std::string toHex(std::span<const std::uint8_t> bytes);
std::string toHex(std::string_view bytes);
// Random bytes from the system's generator, as lower-case hex.
std::string randomHex(std::size_t byteCount);
// Compares in time independent of where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

} // namespace orvane::emulator
