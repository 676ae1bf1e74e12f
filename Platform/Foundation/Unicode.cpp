/*
 * Both public functions pass text through one utf8proc wrapper; equivalence is decided by
 * comparing the decomposed forms byte for byte.
 */
#include "Platform/Foundation/Unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace foundation {

namespace {

std::string normalize(std::string_view utf8, utf8proc_option_t options) {
    if (utf8.empty()) {
        return {};
    }
    utf8proc_uint8_t* out = nullptr;
    // Without UTF8PROC_NULLTERM the given length counts, so embedded NULs do not end the text.
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                     static_cast<utf8proc_ssize_t>(utf8.size()), &out,
                     static_cast<utf8proc_option_t>(options | UTF8PROC_STABLE));
    // utf8proc allocates with malloc, hence free. Owning the buffer before the error check also
    // releases it when the string copy throws.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    if (n < 0) {
        throw UnicodeError(std::string("cannot normalise text: ") + utf8proc_errmsg(n));
    }
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string normalizedNFD(std::string_view utf8) { return normalize(utf8, UTF8PROC_DECOMPOSE); }

}  // namespace

std::string normalizedNFC(std::string_view utf8) { return normalize(utf8, UTF8PROC_COMPOSE); }

bool isCanonicallyEquivalent(std::string_view a, std::string_view b) {
    return normalizedNFD(a) == normalizedNFD(b);
}

}  // namespace foundation
