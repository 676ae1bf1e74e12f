// Unicode normalisation of UTF-8 text.
//
//   std::string name = foundation::normalizedNFC(fileName);
//   bool same = foundation::isCanonicallyEquivalent("\u00e9", "e\u0301");  // true
//
// Invalid UTF-8 (a stray continuation byte, a truncated or overlong sequence,
// an encoded surrogate, a value above U+10FFFF) throws `UnicodeError`.
// Embedded NUL characters are ordinary characters.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace foundation {

class UnicodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text in Normalization Form C (canonical decomposition, then canonical
// composition).
std::string normalizedNFC(std::string_view utf8);

// True when both texts are canonically equivalent (composed and decomposed
// forms of the same text are equal; case and compatibility forms matter).
bool isCanonicallyEquivalent(std::string_view a, std::string_view b);

}  // namespace foundation
