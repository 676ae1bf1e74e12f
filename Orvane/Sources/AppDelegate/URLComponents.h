#pragma once
// The parts of a URL as the host's link handling reads them, split without
// resolving against a base (RFC 3986, appendix B): scheme, host, path,
// query items (names and values percent-decoded; "+" stays "+").
//
// Used for opened links and documents, never for requests to the service.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/WebService/APIParameter.h"

namespace orvane {

// Query items are Common's `URLQueryItem` (a value of none for an item
// without "=").

struct URLComponents {
  std::optional<std::string> scheme;  // lower-cased
  std::optional<std::string> host;    // without user info and port
  std::string path;                   // percent-decoded
  std::optional<std::vector<URLQueryItem>> queryItems;  // none without "?"

  /// None for text that is not a URL reference (a bad percent escape, a
  /// control character).
  static std::optional<URLComponents> parse(std::string_view text);

  std::string lastPathComponent() const;
  /// The first item of that name, or none.
  std::optional<URLQueryItem> firstQueryItem(std::string_view name) const;
};

/// "%41" -> "A"; none for a malformed escape.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace orvane
