/*
 * Defines the two starting pages as distinct byte strings, each built once on first call, against
 * which `Page::isInitialPage` compares a page's bytes.
 */
#include "Platform/FileProvider/Framework/Page.h"

#include <string_view>

namespace fileprovider {
namespace {

// Copies the characters alone, without a terminating zero.
Page pageOfText(std::string_view text) { return Page(Bytes(text.begin(), text.end())); }

}  // namespace

const Page& Page::initialPageSortedByDate() {
    static const Page value = pageOfText("fileprovider.initialPage.sortedByDate");
    return value;
}

const Page& Page::initialPageSortedByName() {
    static const Page value = pageOfText("fileprovider.initialPage.sortedByName");
    return value;
}

}  // namespace fileprovider
