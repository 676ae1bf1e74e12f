#include "Orvane/Sources/AppDelegate/URLComponents.h"

#include <algorithm>
#include <cctype>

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
  // ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?$, split by hand
  // in one pass: a link of any length costs no stack.
  URLComponents components;
  std::string_view rest = text;
  if (const size_t colon = rest.find_first_of(":/?#"); colon != std::string_view::npos && colon > 0 &&
                                                      rest[colon] == ':') {
    std::string scheme(rest.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    components.scheme = scheme;
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string authority(rest.substr(0, end));
    rest.remove_prefix(end);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') {
      authority = authority.substr(0, authority.find(']') + 1);
    } else if (auto colon = authority.find(':'); colon != std::string::npos) {
      authority = authority.substr(0, colon);
    }
    auto host = percentDecoded(authority);
    if (!host) return std::nullopt;
    components.host = *host;
  }
  const size_t pathEnd = std::min(rest.find_first_of("?#"), rest.size());
  auto path = percentDecoded(rest.substr(0, pathEnd));
  if (!path) return std::nullopt;
  components.path = *path;
  rest.remove_prefix(pathEnd);
  if (!rest.empty() && rest.front() == '?') {
    const size_t queryEnd = std::min(rest.find('#'), rest.size());
    const std::string query(rest.substr(1, queryEnd - 1));
    std::vector<URLQueryItem> items;
    size_t start = 0;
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
