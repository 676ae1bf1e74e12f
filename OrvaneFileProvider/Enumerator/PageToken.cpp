/*
 * Converts between listing offsets and page tokens; the initial pages are recognised before any
 * bytes are decoded as an offset.
 */
#include "OrvaneFileProvider/Enumerator/PageToken.h"

#include "OrvaneFileProvider/ItemVersionCoding.h"

namespace orvane {

std::int64_t pageOffset(const fileprovider::Page& page) {
    if (page.isInitialPage()) return 0;
    return toInt64(page.data());
}

fileprovider::Page pageForOffset(std::int64_t offset) { return fileprovider::Page(versionBytes(offset)); }

}  // namespace orvane
