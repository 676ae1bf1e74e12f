/*
 * Converts names and values to URL text and back. fillRoute builds a path from a pattern and named
 * values, and matchRoute recovers the values from a path; both split on slashes through the same
 * helper, so they agree on what a segment is. Values are encoded before joining and decoded after
 * splitting, so a slash inside a value is never taken for a separator. The functions keep no state
 * between calls.
 */
#include "Common/WebService/APIParameter.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace orvane {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works on bytes, so a UTF-8 character of several bytes gets one escape for each: é is C3 A9 and
// becomes %C3%A9.
std::string encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: as a negative char, its shifted value would index before the digit
  // table.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A leading slash is skipped and a trailing one leaves an empty last segment: "/a/b/" gives "a",
// "b" and "". The results are views into the argument, which has to outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  if (!path.empty() && path[0] == '/') start = 1;
  // Equality is allowed so that the empty piece after a trailing slash is still emitted; after the
  // last piece, start is size + 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string AnyAPIParameter::returnTypeName() const {
  int status = 0;
  // __cxa_demangle returns a malloc buffer, so the pointer releases it with std::free; if
  // demangling fails, the raw type name is returned.
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(returnTypeName_, nullptr, nullptr, &status),
                                                       &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(returnTypeName_);
}

std::string_view methodName(HTTPMethod method) {
  switch (method) {
    case HTTPMethod::get: return "GET";
    case HTTPMethod::post: return "POST";
    case HTTPMethod::put: return "PUT";
    case HTTPMethod::patch: return "PATCH";
    case HTTPMethod::delete_: return "DELETE";
  }
  return "GET";
}

std::string percentEncodePathSegment(std::string_view segment) {
  // "." and ".." would be removed as dot segments on the way (a request for
  // item ".." would reach the folder above): their dots are encoded too.
  if (segment == "." || segment == "..") return segment.size() == 1 ? "%2E" : "%2E%2E";
  return encode(segment);
}
std::string percentEncodeQueryComponent(std::string_view component) { return encode(component); }

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4", i + 2 is 2 and equals the size, so it is
      // refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string encodeQuery(const QueryItems& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back('&');
    out += encode(item.name);
    // No value gives a bare name while an empty value gives "name=", which keeps the two apart.
    if (item.value) {
      out.push_back('=');
      out += encode(*item.value);
    }
  }
  return out;
}

// Literal segments are copied as they are and only the values are encoded. A placeholder without a
// value throws; values the pattern does not name are ignored.
std::string fillRoute(std::string_view pattern, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  for (auto segment : segments(pattern)) {
    out.push_back('/');
    if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
      auto it = values.find(segment.substr(1, segment.size() - 2));
      if (it == values.end()) throw std::invalid_argument("route value missing");
      out += percentEncodePathSegment(it->second);
    } else {
      out += segment;
    }
  }
  return out;
}

// Pattern "/x/{id}" with path "/x/a%2Fb" gives id "a/b". Any mismatch returns nullopt, never a
// partial map.
std::optional<std::map<std::string, std::string, std::less<>>> matchRoute(std::string_view pattern,
                                                                           std::string_view path) {
  const auto wanted = segments(pattern);
  const auto given = segments(path);
  if (wanted.size() != given.size()) return std::nullopt;
  std::map<std::string, std::string, std::less<>> values;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const auto w = wanted[i];
    if (w.size() >= 2 && w.front() == '{' && w.back() == '}') {
      if (given[i].empty()) return std::nullopt;
      auto decoded = percentDecode(given[i]);
      if (!decoded) return std::nullopt;
      values.emplace(std::string(w.substr(1, w.size() - 2)), std::move(*decoded));
    } else if (w != given[i]) {
      // Literal segments are compared as written, without decoding, so an escaped spelling of one
      // does not match.
      return std::nullopt;
    }
  }
  return values;
}

}  // namespace orvane
