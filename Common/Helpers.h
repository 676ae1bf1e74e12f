#pragma once
// Small helpers the calling code shares: file sizes, addresses safe to log,
// byte ranges of parts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace foundation {
class URL;
}

namespace orvane {

/// The size in bytes of the regular file at `path` (symbolic links
/// followed); none when it does not exist or cannot be read.
std::optional<int64_t> fileSize(const std::filesystem::path& path);

/// An address without user info, query and fragment:
/// "https://user:pw@host:1/a/b?sig=x#f" gives "https://host:1/a/b".
/// Text without "://" loses everything from the first "?" or "#".
std::string loggableString(std::string_view url);
std::string loggableString(const foundation::URL& url);

/// Half-open byte ranges [lower, upper) covering 0..<size, ascending and
/// contiguous, each exactly `partSize` long but the last. Empty for a size
/// of 0 (or below). Throws std::invalid_argument for a part size below 1.
std::vector<std::pair<int64_t, int64_t>> ranges(int64_t size, int64_t partSize);

}  // namespace orvane
