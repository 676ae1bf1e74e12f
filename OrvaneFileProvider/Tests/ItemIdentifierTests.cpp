/*
 * Pins how OrvaneItemIdentifier translates between plain id strings and the system's
 * ItemIdentifier values. One test covers construction from strings, equality and hashing. The
 * other runs a table both ways, system identifier to id and back again, so a row whose first and
 * last values differ marks a mapping that does not return what it was given.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "OrvaneFileProvider/OrvaneItemIdentifier.h"

namespace orvane {
namespace {

using fileprovider::ItemIdentifier;

TEST(OrvaneItemIdentifierTest, StringsAndMissingStrings) {
    // A missing string and an empty one stay distinct: nullopt becomes "0", the id that the root
    // container also maps to, while "" is kept as it is.
    EXPECT_EQ(OrvaneItemIdentifier(std::optional<std::string>()).id(), "0");
    EXPECT_EQ(OrvaneItemIdentifier(std::optional<std::string>("")).id(), "");
    EXPECT_EQ(OrvaneItemIdentifier("01"), OrvaneItemIdentifier::myFolder);
    EXPECT_EQ(std::hash<OrvaneItemIdentifier>{}(OrvaneItemIdentifier(std::optional<std::string>("01"))),
              std::hash<OrvaneItemIdentifier>{}(OrvaneItemIdentifier::myFolder));
    // Three insertions leave two elements, because "01" and myFolder are equal and hash alike; a
    // hash that disagreed with equality could keep both.
    std::unordered_set<OrvaneItemIdentifier> set{OrvaneItemIdentifier::myFolder, OrvaneItemIdentifier("01"),
                                                 OrvaneItemIdentifier::root};
    EXPECT_EQ(set.size(), 2u);
}

TEST(OrvaneItemIdentifierTest, SystemIdentifiersBothWays) {
    struct Case {
        ItemIdentifier system;
        std::string id;
        ItemIdentifier back;
    };
    const Case cases[] = {
        {ItemIdentifier::rootContainer(), "0", ItemIdentifier::rootContainer()},
        {ItemIdentifier::trashContainer(), "X", ItemIdentifier::trashContainer()},
        // Raw strings "0" and "X" are read as the containers' own names.
        {ItemIdentifier("0"), "0", ItemIdentifier::rootContainer()},
        {ItemIdentifier("X"), "X", ItemIdentifier::trashContainer()},
        // The user's own folder has no system counterpart.
        {ItemIdentifier("01"), "01", ItemIdentifier("01")},
        // The working set passes through; callers test for it first.
        {ItemIdentifier::workingSet(), ItemIdentifier::workingSet().rawValue(), ItemIdentifier::workingSet()},
        {ItemIdentifier("12345"), "12345", ItemIdentifier("12345")},
    };
    for (const auto& c : cases) {
        const OrvaneItemIdentifier identifier(c.system);
        EXPECT_EQ(identifier.id(), c.id) << c.system;
        EXPECT_EQ(identifier.systemIdentifier(), c.back) << c.system;
    }
}

}  // namespace
}  // namespace orvane
