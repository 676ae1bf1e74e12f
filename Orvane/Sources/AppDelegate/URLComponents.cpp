/*
 * Splits a URL text into its parts and decodes them. URLComponents::parse first rejects control
 * characters, then cuts the text with one regular expression, and only then passes host, path and
 * query pieces through percentDecoded. That order matters: an escaped "&" or "=" stays part of its
 * name or value instead of separating items. One malformed escape in any of those pieces makes the
 * whole parse give none, while the fragment is matched but neither decoded nor kept.
 */
#include "Orvane/Sources/AppDelegate/URLComponents.h"

#include <cctype>
#include <regex>

namespace orvane {
namespace {

// Gives -1 for a character that is no hex digit, which percentDecoded tests for before it combines
// the two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while "%4" has
    // size 2 and fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the slash. The result is not scanned again, so "%2541"
    // becomes "%41" and not "A".
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  static const std::regex reference(R"(^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?$)");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(text.begin(), text.end(), match, reference)) return std::nullopt;
  URLComponents components;
  if (match[2].matched) {
    std::string scheme = match[2].str();
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    components.scheme = scheme;
  }
  if (match[3].matched) {
    std::string authority = match[4].str();
    // User info ends at the last "@", so "u@Host:80" leaves "Host:80" here and "Host" after the
    // port is cut. The host keeps its case, unlike the scheme.
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    // A bracketed IPv6 address contains colons itself, so it is cut after "]" and not at the first
    // colon: "[::1]:80" gives "[::1]".
    if (!authority.empty() && authority.front() == '[') {
      authority = authority.substr(0, authority.find(']') + 1);
    } else if (auto colon = authority.find(':'); colon != std::string::npos) {
      authority = authority.substr(0, colon);
    }
    auto host = percentDecoded(authority);
    if (!host) return std::nullopt;
    components.host = *host;
  }
  auto path = percentDecoded(match[5].str());
  if (!path) return std::nullopt;
  components.path = *path;
  if (match[6].matched) {
    std::vector<URLQueryItem> items;
    const std::string query = match[7].str();
    size_t start = 0;
    // Empty pieces are skipped: "a=1&&b" gives a with value "1" and b with no value. A bare "?"
    // gives an empty list, which differs from the none of a URL without "?".
    while (start <= query.size()) {
      size_t end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      const std::string part = query.substr(start, end - start);
      if (!part.empty()) {
        URLQueryItem item;
        const size_t equals = part.find('=');
        auto name = percentDecoded(part.substr(0, equals));
        if (!name) return std::nullopt;
        item.name = *name;
        if (equals != std::string::npos) {
          auto value = percentDecoded(part.substr(equals + 1));
          if (!value) return std::nullopt;
          item.value = *value;
        }
        items.push_back(std::move(item));
      }
      start = end + 1;
    }
    components.queryItems = std::move(items);
  }
  return components;
}

// Trailing slashes are dropped first, so "/a/b/" gives "b". A path of just "/" keeps its slash in
// the loop and gives an empty text.
std::string URLComponents::lastPathComponent() const {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::optional<URLQueryItem> URLComponents::firstQueryItem(std::string_view name) const {
  if (!queryItems) return std::nullopt;
  for (const auto& item : *queryItems) {
    if (item.name == name) return item;
  }
  return std::nullopt;
}

}  // namespace orvane
