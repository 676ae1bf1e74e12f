// Unicode normalisation of UTF-8 text.
//
//   std::string name = foundation::normalizedNFC(fileName);
//   bool same = foundation::isCanonicallyEquivalent("\u00e9", "e\u0301");  // true
//
// Invalid UTF-8 (a stray continuation byte, a truncated or overlong sequence,
// an encoded surrogate, a value above U+10FFFF) throws `UnicodeError`.
// Embedded NUL characters are ordinary characters.
#pragma once

#include "Platform/Foundation/Error.h"

#include <string>
#include <string_view>

namespace foundation {

inline constexpr std::string_view UnicodeErrorDomain = "foundation.UnicodeError";

// Text that is not valid UTF-8.  Code 1; the description names the fault
// (not the text, which may be a user's data).
class UnicodeError final : public LocalizedError {
public:
    static constexpr std::int64_t invalidUTF8 = 1;
    explicit UnicodeError(std::string message) : LocalizedError(std::move(message)) {}
    std::string domain() const override { return std::string(UnicodeErrorDomain); }
    std::int64_t code() const override { return invalidUTF8; }
};

// The text in Normalization Form C (canonical decomposition, then canonical
// composition).
std::string normalizedNFC(std::string_view utf8);

// True when both texts are canonically equivalent (composed and decomposed
// forms of the same text are equal; case and compatibility forms matter).
bool isCanonicallyEquivalent(std::string_view a, std::string_view b);

}  // namespace foundation
