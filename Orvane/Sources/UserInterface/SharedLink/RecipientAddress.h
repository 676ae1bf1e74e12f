#pragma once
// Whether a typed text is a recipient address of a shared link.
//
// The text must be one mailbox: an address ("local@domain") or a display
// name followed by the address in angle brackets ("Ann <ann@example.com>").
// The local part is a dot-atom or a quoted string; Unicode letters are
// allowed in both parts (internationalised addresses); nothing is decoded
// (no encoded words). The domain is a dot-atom of labels: address literals
// ("[192.0.2.1]") are refused, and the domain must lie below a public
// suffix that the public suffix list names by a rule of its own (the
// implicit "*" rule does not count) without being a public suffix itself.
//
// The list is the system's copy (Debian's publicsuffix), or libpsl's
// built-in one where that is missing.
//
// THREAD-SAFETY: may be called from any thread.

#include <string>

namespace orvane {

bool isValidRecipientAddress(const std::string& text);

}  // namespace orvane
