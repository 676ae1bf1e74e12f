/*
 * Decides whether one string is an acceptable mailbox, working from the outside in. The text's
 * size and bytes are checked first, then a display name is split off at the last '<', then the
 * address is split at its last '@' and each half gets its own test. The byte check has to come
 * first, since the later helpers accept every byte from 0x80 up without looking at sequences. The
 * public suffix list is consulted last, for a domain whose syntax has already passed.
 */
#include "Orvane/Sources/UserInterface/SharedLink/RecipientAddress.h"

#include <libpsl.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace orvane {
namespace {

// The list, loaded once; kept for the life of the process.
const psl_ctx_t* publicSuffixList() {
  // Initialising a function-local static is thread-safe, so callers arriving together load the
  // list once. If both sources give null, the null is kept and every domain is refused.
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

bool isASCIIAlphaNumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// atext of an address, with every non-ASCII byte allowed (UTF-8).
bool isAtext(unsigned char c) {
  // The parameter must be unsigned: with a signed char, bytes from 0x80 up would be negative and
  // fail this test.
  if (c >= 0x80 || isASCIIAlphaNumeric(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether the bytes are well-formed UTF-8 without control characters.
bool isWellFormedUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // continuation byte in lead position, such as 0x80, matches no case and yields 0, which is
    // refused.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    if (length == 1 && (c < 0x20 || c == 0x7f)) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    if (length == 2 && c < 0xc2) return false;  // overlong
    i += length;
  }
  return true;
}

bool isDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '.') {
      // Reading i + 1 stays in range because the text is known not to end in a dot.
      if (text[i + 1] == '.') return false;
    } else if (!isAtext(c)) {
      return false;
    }
  }
  return true;
}

bool isQuotedString(std::string_view text) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      // A backslash consumes the next character, which must not be the closing quote. In the four
      // characters "a\" the index moves from 2 to 3, 3 + 1 reaches the size, and the text is
      // refused.
      if (++i + 1 >= text.size()) return false;
    } else if (c == '"') {
      return false;
    }
  }
  return true;
}

// A domain's labels: letters, digits and hyphens (any non-ASCII letter),
// no hyphen at either end, at most 63 bytes each, 253 in all.
bool isDomainName(std::string_view domain) {
  if (domain.empty() || domain.size() > 253 || !isDotAtom(domain)) return false;
  size_t start = 0;
  // After the last label start becomes size + 1, which ends the loop. For "a.bc" the labels begin
  // at 0 and 2, then start is 5 against a size of 4.
  while (start <= domain.size()) {
    size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    const auto label = domain.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Stricter than the dot-atom test, which lets through characters such as '_' and '+'.
    for (unsigned char c : label)
      if (!(c >= 0x80 || isASCIIAlphaNumeric(c) || c == '-')) return false;
    start = end + 1;
  }
  return true;
}

bool domainPassesSuffixTest(const std::string& domain) {
  char* lowered = nullptr;
  if (psl_str_to_utf8lower(domain.c_str(), "utf-8", nullptr, &lowered) != PSL_SUCCESS || !lowered) return false;
  std::unique_ptr<char, decltype(&psl_free_string)> owner(lowered, &psl_free_string);
  const std::string name(lowered);
  const psl_ctx_t* list = publicSuffixList();
  if (!list) return false;
  constexpr int explicitRules = PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE;
  // Without the no-star flag an unlisted last label would count as a suffix. "co.uk" is refused
  // here because it is a suffix itself; "example.co.uk" goes on to the loop, where "co.uk" matches
  // and it passes. A single unlisted label has no dot and fails.
  if (psl_is_public_suffix2(list, name.c_str(), explicitRules)) return false;
  for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    if (psl_is_public_suffix2(list, name.c_str() + dot + 1, explicitRules)) return true;
  }
  return false;
}

bool isAddrSpec(std::string_view text) {
  // The last '@' is the separator, so a quoted local part may hold one itself, as in
  // "a@b"@example.com.
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at == 0) return false;
  const auto local = text.substr(0, at);
  const auto domain = text.substr(at + 1);
  if (local.size() > 64 || !(isDotAtom(local) || isQuotedString(local))) return false;
  if (!domain.empty() && domain.front() == '[') return false;  // address literals are refused
  return isDomainName(domain) && domainPassesSuffixTest(std::string(domain));
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A display name: words of atext, quoted strings and white space.
bool isDisplayName(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return true;
  if (isQuotedString(text)) return true;
  for (unsigned char c : text)
    if (!(isAtext(c) || c == ' ' || c == '\t' || c == '.')) return false;
  return true;
}

}  // namespace

bool isValidRecipientAddress(const std::string& text) {
  if (text.empty() || text.size() > 998 || !isWellFormedUTF8(text)) return false;
  std::string_view mailbox(text);
  if (!mailbox.empty() && mailbox.back() == '>') {
    // Searching from the end skips a '<' inside a quoted display name.
    const size_t open = mailbox.rfind('<');
    if (open == std::string_view::npos) return false;
    return isDisplayName(mailbox.substr(0, open)) && isAddrSpec(mailbox.substr(open + 1, mailbox.size() - open - 2));
  }
  return isAddrSpec(mailbox);
}

}  // namespace orvane
