// The properties of an item that a create or modify call says have changed.
#pragma once

#include "Platform/FileProvider/Framework/OptionSet.h"

namespace fileprovider {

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

}  // namespace fileprovider
