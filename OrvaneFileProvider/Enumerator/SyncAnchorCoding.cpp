#include "OrvaneFileProvider/Enumerator/SyncAnchorCoding.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace orvane {
namespace {

// Dates are counted in nanoseconds in a signed 64-bit value: about 292
// years either side of 1970.  A little below that, so that rounding to the
// microsecond cannot step over the edge.
constexpr double maxAnchorSeconds = 9.2e9;

}  // namespace

fileprovider::SyncAnchor syncAnchor(Date date) {
    const auto bits = std::bit_cast<std::uint64_t>(secondsSince1970(date));
    fileprovider::Bytes bytes(syncAnchorByteCount);
    for (std::size_t i = 0; i < syncAnchorByteCount; ++i) {
        bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    return fileprovider::SyncAnchor(std::move(bytes));
}

std::optional<Date> anchorDate(const fileprovider::SyncAnchor& anchor) {
    const auto& bytes = anchor.data();
    if (bytes.size() != syncAnchorByteCount) return std::nullopt;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < syncAnchorByteCount; ++i) {
        bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    const double seconds = std::bit_cast<double>(bits);
    if (!std::isfinite(seconds) || std::fabs(seconds) > maxAnchorSeconds) return std::nullopt;
    return dateFromSecondsSince1970(seconds);
}

}  // namespace orvane
