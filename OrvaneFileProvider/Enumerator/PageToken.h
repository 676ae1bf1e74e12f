// The page token of a listing: where the next page starts.
//
// A page the extension hands out is exactly 8 bytes, a signed 64-bit offset
// into the container's listing, least significant byte first.  Reading a
// page: the system's two initial pages mean offset 0; any other data gives
// the value of its first bytes (at most 8, least significant first, into a
// value that starts as zero), so a shorter page gives a small offset and
// bytes after the eighth are ignored.
//
// The folder listing and the search enumerator use the same token.
//
// EXAMPLE USAGE:
//   const std::int64_t offset = pageOffset(page);
//   observer->finishEnumeratingUpToPage(pageForOffset(offset + pageSize));
//
// THREAD-SAFETY: pure functions.
#pragma once

#include <cstdint>

#include "Platform/FileProvider/Framework/Page.h"

namespace orvane {

std::int64_t pageOffset(const fileprovider::Page& page);
fileprovider::Page pageForOffset(std::int64_t offset);

}  // namespace orvane
