/*
 * Checks what OrvaneItem derives from a file, folder or project folder entry, above all its
 * two-part version. The item tests start from the fields() helper, alter what matters, wrap the
 * result in an entry and read the item's properties back. The version coding and field description
 * tests call free functions directly and need no item.
 */
#include <gtest/gtest.h>

#include "Common/Records/Entry.h"
#include "OrvaneFileProvider/ItemFieldsDescription.h"
#include "OrvaneFileProvider/ItemVersionCoding.h"
#include "OrvaneFileProvider/OrvaneItem.h"
#include "Platform/Foundation/Digest.h"

namespace orvane {
namespace {

using fileprovider::Bytes;

// 2023-11-14 22:13:20 UTC: 1,700,000,000,000 ms.
const Date kExampleDate = Date(std::chrono::seconds(1'700'000'000));

// Items built from this differ only in name, parent and date unless a test edits the returned
// struct. Leaving out the date gives kExampleDate, so a test for an undated entry has to pass
// nullopt explicitly.
EntryFields fields(std::string name, std::string parent, std::optional<Date> date = kExampleDate) {
    EntryFields f;
    f.identifier = "7";
    f.parentIdentifier = std::move(parent);
    f.filename = std::move(name);
    f.modificationDate = date;
    f.size = 5;
    f.capabilities = Capability::reading | Capability::deleting;
    return f;
}

// Takes ints so that callers can list plain literals; the cast keeps the low eight bits of each.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(ItemVersionTest, TheExampleDateNameAndParent) {
    const OrvaneItem item(FileEntry(fields("Caf\xC3\xA9.txt", "123")));
    // 1,700,000,000,000 ms is 0x018BCFE56800, stored as eight bytes with the lowest first.
    const Bytes content = bytes({0x00, 0x68, 0xE5, 0xCF, 0x8B, 0x01, 0x00, 0x00});
    EXPECT_EQ(item.itemVersion()->contentVersion(), content);
    // The digest input is the eight date bytes, a zero byte, the UTF-8 name, a zero byte and the
    // parent id. Without the zero between them, name "a" with parent "bc" and name "ab" with
    // parent "c" would run together into the same bytes.
    const Bytes hashed = bytes({0x00, 0x68, 0xE5, 0xCF, 0x8B, 0x01, 0x00, 0x00, 0x00, 0x43, 0x61, 0x66, 0xC3,
                                0xA9, 0x2E, 0x74, 0x78, 0x74, 0x00, 0x31, 0x32, 0x33});
    const auto digest = foundation::SHA256::hash(hashed);
    EXPECT_EQ(item.itemVersion()->metadataVersion(), Bytes(digest.begin(), digest.end()));
}

TEST(ItemVersionTest, NormalisationOnlyInsideTheDigest) {
    const OrvaneItem composed(FileEntry(fields("Caf\xC3\xA9.txt", "123")));
    // Here the accent is a separate combining character after a plain "e". The version matches the
    // composed spelling, yet filename() must return the entry's bytes untouched.
    const OrvaneItem decomposed(FileEntry(fields("Cafe\xCC\x81.txt", "123")));
    EXPECT_EQ(composed.itemVersion(), decomposed.itemVersion());
    EXPECT_EQ(decomposed.filename(), "Cafe\xCC\x81.txt");
}

TEST(ItemVersionTest, WhatChangesWhichVersion) {
    const auto base = OrvaneItem(FileEntry(fields("a", "p"))).itemVersion().value();
    const auto moved = OrvaneItem(FileEntry(fields("a", "q"))).itemVersion().value();
    const auto renamed = OrvaneItem(FileEntry(fields("b", "p"))).itemVersion().value();
    // The date feeds both versions, so a shift of one millisecond changes both, while name and
    // parent reach only the metadata version.
    const auto touched =
        OrvaneItem(FileEntry(fields("a", "p", kExampleDate + std::chrono::milliseconds(1)))).itemVersion().value();
    EXPECT_EQ(moved.contentVersion(), base.contentVersion());
    EXPECT_NE(moved.metadataVersion(), base.metadataVersion());
    EXPECT_EQ(renamed.contentVersion(), base.contentVersion());
    EXPECT_NE(renamed.metadataVersion(), base.metadataVersion());
    EXPECT_NE(touched.contentVersion(), base.contentVersion());
    EXPECT_NE(touched.metadataVersion(), base.metadataVersion());

    // Size, capabilities and volume role take no part in either version, so a change to these
    // alone leaves the item version equal.
    auto other = fields("a", "p");
    other.size = 999;
    other.capabilities = 0;
    other.volumeRole = VolumeRole::viewer;
    EXPECT_EQ(OrvaneItem(FileEntry(other)).itemVersion(), base);
}

TEST(ItemVersionTest, MillisecondsRoundHalfAwayFromZero) {
    struct Case {
        std::chrono::microseconds sinceEpoch;
        std::int64_t milliseconds;
    };
    // 1500 µs is 1.5 ms and becomes 2, which rules out truncation. -1500 µs becomes -2, where
    // rounding halves upwards would give -1, and -1499 µs becomes -1, where flooring would give
    // -2.
    const Case cases[] = {{std::chrono::microseconds(1500), 2},
                          {std::chrono::microseconds(1499), 1},
                          {std::chrono::microseconds(-1500), -2},
                          {std::chrono::microseconds(-1499), -1}};
    for (const auto& c : cases) {
        const OrvaneItem item(FileEntry(fields("a", "p", Date(c.sinceEpoch))));
        EXPECT_EQ(toInt64(item.itemVersion()->contentVersion()), c.milliseconds) << c.sinceEpoch.count();
    }
}

TEST(ItemVersionTest, NoDateGivesZeroContentVersionAndNoDates) {
    const OrvaneItem item(FileEntry(fields("a", "p", std::nullopt)));
    // An undated entry still gets a full eight-byte content version, the same bytes as a date at
    // the epoch itself.
    EXPECT_EQ(item.itemVersion()->contentVersion(), Bytes(8, 0));
    EXPECT_FALSE(item.creationDate());
    EXPECT_FALSE(item.contentModificationDate());
    // The name still enters the digest when there is no date, so undated items with different
    // names keep different metadata versions.
    EXPECT_NE(item.itemVersion()->metadataVersion(),
              OrvaneItem(FileEntry(fields("b", "p", std::nullopt))).itemVersion()->metadataVersion());
}

TEST(ItemVersionCodingTest, ValuesAndTheirBytes) {
    EXPECT_EQ(versionBytes(1), bytes({1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(versionBytes(-1), Bytes(8, 0xFF));
    // Short input reads as if padded with zero bytes at the high end, and bytes after the eighth
    // are ignored, so decoding accepts any length.
    EXPECT_EQ(toInt64({}), 0);
    EXPECT_EQ(toInt64(bytes({0x05})), 5);
    EXPECT_EQ(toInt64(bytes({1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF})), 1);
    // 258 is 0x0102, whose two low bytes differ, so a swapped byte order would show; -2 checks
    // that the sign survives the round trip.
    const auto version = itemVersion(Version{258, -2});
    EXPECT_EQ(contentValue(version), 258);
    EXPECT_EQ(metadataValue(version), -2);
    // The parts are printed in Base64: 00 68 E5 gives AGjl, and the single byte FF gives /w== with
    // padding.
    EXPECT_EQ(debugDescription(fileprovider::ItemVersion(bytes({0, 0x68, 0xE5}), bytes({0xFF}))),
              "<NSFileProviderItemVersion c=AGjl m=/w==>");
    EXPECT_EQ(debugDescription(std::optional<fileprovider::ItemVersion>()), "nil");
}

TEST(OrvaneItemTest, PropertiesComeFromTheEntry) {
    const OrvaneItem file(FileEntry(fields("a.txt", "p")));
    EXPECT_EQ(file.itemIdentifier(), fileprovider::ItemIdentifier("7"));
    EXPECT_EQ(file.parentItemIdentifier(), fileprovider::ItemIdentifier("p"));
    EXPECT_EQ(file.contentType(), fileprovider::ContentType::item());
    EXPECT_EQ(file.capabilities()->rawValue(), 33u);
    EXPECT_EQ(file.documentSize(), 5);
    // The entry's one modification date supplies both the creation date and the content
    // modification date.
    EXPECT_EQ(file.creationDate(), kExampleDate);
    EXPECT_EQ(file.contentModificationDate(), kExampleDate);
    EXPECT_EQ(file.typeAndCreator(), fileprovider::TypeAndCreator{});
    EXPECT_TRUE(file.extendedAttributes()->empty());
    EXPECT_FALSE(file.childItemCount());
    EXPECT_FALSE(file.lastUsedDate());
    EXPECT_FALSE(file.tagData());
    EXPECT_FALSE(file.symlinkTargetPath());

    auto unsized = fields("folder.txt", "p");
    unsized.size.reset();
    // The braces matter: with parentheses this line would declare a function taking a FolderEntry
    // named unsized. The name ends in .txt, yet the type is folder, so the kind of entry decides
    // and not the extension.
    const OrvaneItem folder{FolderEntry(unsized)};
    EXPECT_EQ(folder.contentType(), fileprovider::ContentType::folder());
    EXPECT_FALSE(folder.documentSize());  // none, not 0
}

TEST(OrvaneItemTest, EveryItemIsLinkableFalseWithFlagsSeven) {
    const auto root = OrvaneItem::rootItem();
    EXPECT_EQ(root->itemIdentifier(), fileprovider::ItemIdentifier::rootContainer());
    const std::vector<std::shared_ptr<const OrvaneItem>> items = {
        root, std::make_shared<OrvaneItem>(FileEntry(fields("a", "p"))),
        std::make_shared<OrvaneItem>(ProjectFolderEntry(fields("Sales", systemRootContainerIdentifier)))};
    for (const auto& item : items) {
        EXPECT_EQ(item->userInfo(), (fileprovider::ItemUserInfo{{"linkable", false}})) << item->filename();
        EXPECT_EQ(item->fileSystemFlags()->rawValue(), 7u) << item->filename();
    }
}

TEST(OrvaneItemTest, TheItemKeepsItsOwnCopyOfTheEntry) {
    FileEntry entry(fields("a", "p"));
    const OrvaneItem item(entry);
    // Changing the entry after the item is built must not reach the item, which still reports
    // parent "p".
    entry.setParentIdentifier("elsewhere");
    EXPECT_EQ(item.parentItemIdentifier(), fileprovider::ItemIdentifier("p"));
}

TEST(DecorationsTest, ProjectFoldersByRole) {
    const std::string prefix = decorationPrefix();
    struct Case {
        std::optional<VolumeRole> role;
        std::string second;
    };
    // A project folder carries two decorations: a fixed one, then one chosen by role. A missing
    // role and an unknown one share the plain ".project" form.
    const Case cases[] = {
        {std::nullopt, ".project"},
        {VolumeRole::unknown, ".project"},
        {VolumeRole::owner, ".projectWithOwner"},
        {VolumeRole::manager, ".projectWithManager"},
        {VolumeRole::editor, ".projectWithEditor"},
        {VolumeRole::viewer, ".projectWithViewer"},
        {VolumeRole::previewer, ".projectWithPreviewer"},
        {VolumeRole::uploader, ".projectWithUploader"},
    };
    for (const auto& c : cases) {
        auto f = fields("Sales", systemRootContainerIdentifier);
        f.volumeRole = c.role;
        const OrvaneItem volume{ProjectFolderEntry(f)};
        EXPECT_EQ(volume.decorations(),
                  (std::vector<std::string>{prefix + ".projectFolder", prefix + c.second}))
            << c.second;
    }
    // Even with the owner role set, a plain folder or file gets no decorations; the role counts
    // only for a project folder entry.
    auto plain = fields("Docs", "p");
    plain.volumeRole = VolumeRole::owner;
    EXPECT_EQ(OrvaneItem(FolderEntry(plain)).decorations(), std::vector<std::string>{});
    EXPECT_EQ(OrvaneItem(FileEntry(plain)).decorations(), std::vector<std::string>{});
    EXPECT_EQ(OrvaneItem::rootItem()->decorations(), std::vector<std::string>{});
}

TEST(ItemFieldsDescriptionTest, NamesInBitOrder) {
    using fileprovider::ItemField;
    using fileprovider::ItemFields;
    EXPECT_EQ(description(ItemFields()), "[]");
    // The filename is given first but printed second, since the output follows bit order and not
    // the order of the list.
    EXPECT_EQ(description(ItemFields{ItemField::filename, ItemField::contents}), "[.contents, .filename]");
    // 0x7FF sets the eleven lowest bits, one for each name expected here.
    EXPECT_EQ(description(ItemFields::fromRawValue(0x7FF)),
              "[.contents, .filename, .parentItemIdentifier, .lastUsedDate, .tagData, .favoriteRank, "
              ".creationDate, .contentModificationDate, .fileSystemFlags, .extendedAttributes, .typeAndCreator]");
    // The shift binds tighter than the bitwise or, so this sets bits 20 and 2. Bit 20 has no name
    // and is left out of the text without a placeholder.
    EXPECT_EQ(description(ItemFields::fromRawValue(1u << 20 | 4u)), "[.parentItemIdentifier]");
}

}  // namespace
}  // namespace orvane
