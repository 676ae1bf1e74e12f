/*
 * Checks the small value types that an extension and the system exchange: identifiers, content
 * types, option sets, pages and errors. Each test builds its values directly and compares them, so
 * the tests share no state, touch no files and may run in any order. Together they fix what has to
 * survive a trip through raw strings, raw bits or bytes.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Platform/FileProvider/Framework/ContentType.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/Framework/ItemCapabilities.h"
#include "Platform/FileProvider/Framework/ItemFields.h"
#include "Platform/FileProvider/Framework/ItemIdentifier.h"
#include "Platform/FileProvider/Framework/Page.h"

namespace fileprovider {
namespace {

TEST(ItemIdentifierTest, ContainersAreDistinctAndCompareByRawString) {
    const auto& root = ItemIdentifier::rootContainer();
    const auto& trash = ItemIdentifier::trashContainer();
    const auto& workingSet = ItemIdentifier::workingSet();
    EXPECT_NE(root, trash);
    EXPECT_NE(root, workingSet);
    EXPECT_NE(trash, workingSet);
    EXPECT_EQ(ItemIdentifier(root.rawValue()), root);
    // Three elements go in and two remain: both root values have the same raw string and collapse
    // into one, next to "0". This needs the hash to agree with equality.
    std::unordered_set<ItemIdentifier> set{root, ItemIdentifier(root.rawValue()), ItemIdentifier("0")};
    EXPECT_EQ(set.size(), 2u);
}

// A folder and plain data are both kinds of item, yet == tells them apart; code that wants to know
// whether one type conforms to another cannot use it.
TEST(ContentTypeTest, TypesCompareByEqualityNotConformance) {
    EXPECT_NE(ContentType::folder(), ContentType::item());
    EXPECT_NE(ContentType::item(), ContentType::data());
    EXPECT_NE(ContentType::symbolicLink(), ContentType::aliasFile());
    EXPECT_EQ(ContentType(ContentType::folder().identifier()), ContentType::folder());
}

TEST(OptionSetTest, SharedBitsAndUnknownBitsSurvive) {
    ItemCapabilities capabilities{ItemCapability::allowsReading, ItemCapability::allowsDeleting};
    // Enumerating was not asked for, but it shares its bit with reading, so granting one grants
    // the other. The raw value is 33 = 1 + 32, one bit each for reading and deleting.
    EXPECT_TRUE(capabilities.contains(ItemCapability::allowsContentEnumerating));
    EXPECT_FALSE(capabilities.contains(ItemCapability::allowsAddingSubItems));
    EXPECT_EQ(capabilities.rawValue(), 33u);
    // The shift binds tighter than the or, giving 1048576 + 2. Removing filename clears the 2 and
    // must leave the high bit alone, so bits without a name here are passed on and not dropped.
    const auto withUnknown = ItemFields::fromRawValue(1u << 20 | 2u);
    EXPECT_TRUE(withUnknown.contains(ItemField::filename));
    EXPECT_EQ(withUnknown.removing(ItemField::filename).rawValue(), 1u << 20);
}

TEST(PageTest, InitialPagesDifferAndCannotBeAnOffsetToken) {
    const auto& byDate = Page::initialPageSortedByDate();
    const auto& byName = Page::initialPageSortedByName();
    EXPECT_NE(byDate, byName);
    // An offset token is eight bytes long, as in the last check. Initial pages of another length
    // can therefore not be mistaken for one, whatever offset it holds.
    EXPECT_NE(byDate.data().size(), 8u);
    EXPECT_NE(byName.data().size(), 8u);
    EXPECT_TRUE(byDate.isInitialPage());
    EXPECT_FALSE(Page(Bytes(8, 0)).isInitialPage());
}

TEST(FileProviderErrorTest, StandardErrorsCarryWhatTheSystemNeeds) {
    const auto missing = errorForNonExistentItem(ItemIdentifier("abc"));
    EXPECT_TRUE(missing.is(foundation::NSFileProviderErrorDomain, kErrorNoSuchItem));
    // The identifier travels in the user info, so whoever receives the error knows which item to
    // drop.
    EXPECT_EQ(missing.stringValue(kNonExistentItemIdentifierKey), "abc");
    EXPECT_TRUE(fileProviderError(kErrorServerUnreachable).userInfo().empty());
}

TEST(FileProviderErrorTest, DescribeUsesOwnTextThenKnownCodesThenGenericText) {
    struct Case {
        foundation::Error error;
        std::string expected;
    };
    // The order of precedence: a text the error brings itself wins over the text for its code,
    // even for a known code. The last case takes its expectation from localizedDescription(), so
    // it checks the fallback without fixing the wording.
    const Case cases[] = {
        {foundation::Error(foundation::NSFileProviderErrorDomain, kErrorNoSuchItem,
                           foundation::localizedUserInfo("gone")),
         "gone"},
        {fileProviderError(kErrorNotAuthenticated), "Not signed in."},
        {fileProviderError(kErrorServerUnreachable), "The service cannot be reached."},
        {foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSUserCancelledError),
         "The operation was cancelled."},
        {foundation::Error("other.domain", 7), foundation::Error("other.domain", 7).localizedDescription()},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(describe(cases[i].error), cases[i].expected) << "case " << i;
    }
}

}  // namespace
}  // namespace fileprovider
