// The properties of an item that a create or modify call says have changed.
#pragma once

#include <array>
#include <string_view>

#include "Platform/FileProvider/Framework/OptionSet.h"

namespace fileprovider {

// Each field has a bit of its own, so a set can hold any mix: contents with parentItemIdentifier
// is 1 | 4 = 5. A new field needs the next free bit, a place in `kAllItemFields` (whose size is
// written out) and a case in `fieldName`.
enum class ItemField : std::uint64_t {
    contents = 1 << 0,
    filename = 1 << 1,
    parentItemIdentifier = 1 << 2,
    lastUsedDate = 1 << 3,
    tagData = 1 << 4,
    favoriteRank = 1 << 5,
    creationDate = 1 << 6,
    contentModificationDate = 1 << 7,
    fileSystemFlags = 1 << 8,
    extendedAttributes = 1 << 9,
    typeAndCreator = 1 << 10,
};

using ItemFields = OptionSet<ItemField>;

// Every field, in bit order.
inline constexpr std::array<ItemField, 11> kAllItemFields = {
    ItemField::contents,       ItemField::filename,     ItemField::parentItemIdentifier,
    ItemField::lastUsedDate,   ItemField::tagData,      ItemField::favoriteRank,
    ItemField::creationDate,   ItemField::contentModificationDate, ItemField::fileSystemFlags,
    ItemField::extendedAttributes, ItemField::typeAndCreator,
};

// The field's name as the system spells it: "contents", "filename",
// "parentItemIdentifier", ...
constexpr std::string_view fieldName(ItemField field) {
    // There is no default case, so a compiler that checks switches over enumerations can point out
    // a field without a name.
    switch (field) {
    case ItemField::contents: return "contents";
    case ItemField::filename: return "filename";
    case ItemField::parentItemIdentifier: return "parentItemIdentifier";
    case ItemField::lastUsedDate: return "lastUsedDate";
    case ItemField::tagData: return "tagData";
    case ItemField::favoriteRank: return "favoriteRank";
    case ItemField::creationDate: return "creationDate";
    case ItemField::contentModificationDate: return "contentModificationDate";
    case ItemField::fileSystemFlags: return "fileSystemFlags";
    case ItemField::extendedAttributes: return "extendedAttributes";
    case ItemField::typeAndCreator: return "typeAndCreator";
    }
    // Reached by a value that is no single named field, such as 3 (contents and filename together)
    // or an unknown bit like 1 << 11 cast to ItemField.
    return "";
}

}  // namespace fileprovider
