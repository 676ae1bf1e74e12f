// Base64 in the standard alphabet (A-Z a-z 0-9 + /) with "=" padding and no
// line breaks.
//
//   std::string text = foundation::base64EncodedString(bytes);
//   std::optional<std::vector<std::uint8_t>> back = foundation::base64Decoded(text);
//
// Decoding is strict: the length must be a multiple of four, only alphabet
// characters may appear, padding ("=" or "==") only at the very end, and no
// whitespace.  Anything else gives std::nullopt.  Unused low bits of the last
// character are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

std::string base64EncodedString(std::span<const std::uint8_t> bytes);
std::string base64EncodedString(std::string_view bytes);

std::optional<std::vector<std::uint8_t>> base64Decoded(std::string_view text);

}  // namespace foundation
