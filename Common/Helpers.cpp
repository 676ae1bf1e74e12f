/*
 * Stateless helpers that share no data. File size failures come back as none instead of an
 * exception, addresses are cut by position without being parsed or validated as URLs, and sizes
 * are split into ranges whose bounds meet end to end.
 */
#include "Common/Helpers.h"

#include <stdexcept>

#include "Platform/Foundation/URL.h"

namespace orvane {

std::optional<int64_t> fileSize(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  // The file can vanish after the check above; the error code then yields none, where the throwing
  // overload would escape to the caller.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<int64_t>(size);
}

std::string loggableString(std::string_view url) {
  const auto schemeEnd = url.find("://");
  // A "://" inside a query or fragment ("/a?next=https://b") is no scheme.
  if (schemeEnd == std::string_view::npos || url.find_first_of("?#") < schemeEnd) {
    return std::string(url.substr(0, url.find_first_of("?#")));
  }
  const auto authorityStart = schemeEnd + 3;
  auto rest = url.substr(authorityStart);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto pathStart = rest.find('/');
  auto authority = rest.substr(0, pathStart);
  const auto path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  // The last "@" ends the user info, so "u:p@q@host" leaves "host" and no piece of the password.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string out(url.substr(0, authorityStart));
  out += authority;
  out += path;
  return out;
}

std::string loggableString(const foundation::URL& url) { return loggableString(url.absoluteString()); }

std::vector<std::pair<int64_t, int64_t>> ranges(int64_t size, int64_t partSize) {
  if (partSize < 1) throw std::invalid_argument("part size must be at least 1");
  std::vector<std::pair<int64_t, int64_t>> out;
  if (size <= 0) return out;
  // Rounds up without adding `partSize` to `size`, which could overflow: 10 by 4 gives 9 / 4 + 1 =
  // 3.
  out.reserve(static_cast<size_t>((size - 1) / partSize + 1));
  for (int64_t lower = 0; lower < size;) {
    // Comparing what remains keeps `lower + partSize` from overflowing near the maximum. 10 by 4
    // yields [0, 4), [4, 8), [8, 10).
    const int64_t upper = size - lower > partSize ? lower + partSize : size;
    out.emplace_back(lower, upper);
    lower = upper;
  }
  return out;
}

}  // namespace orvane
