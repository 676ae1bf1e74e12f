// The bytes of the sync anchor the extension hands to the system.
//
// An anchor is a point in time: exactly 8 bytes, the IEEE-754 double of the
// date's seconds since 1970-01-01 00:00:00 UTC, least significant byte
// first, with no header or version.  The date 1,700,000,000 s after 1970 is
// 00 00 00 40 FC 54 D9 41.  An anchor without bytes is the system's "from
// the beginning"; every other length is invalid.
//
// THREAD-SAFETY: pure functions.
#pragma once

#include <optional>

#include "Common/Date.h"
#include "Platform/FileProvider/Framework/SyncAnchor.h"

namespace orvane {

inline constexpr std::size_t syncAnchorByteCount = 8;

fileprovider::SyncAnchor syncAnchor(Date date);

// The date an anchor of exactly 8 bytes holds; none for any other length,
// and none when the bytes are no date at all (not a finite number, or a
// number of seconds beyond what a date can hold): such an anchor cannot
// have come from this extension.
std::optional<Date> anchorDate(const fileprovider::SyncAnchor& anchor);

}  // namespace orvane
