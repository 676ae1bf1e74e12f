// What the system may do with an item.  Some bits carry two names: reading a
// file's contents and listing a folder's children are one right, as are
// writing a file and adding items to a folder.
#pragma once

#include "Platform/FileProvider/Framework/OptionSet.h"

namespace fileprovider {

enum class ItemCapability : std::uint64_t {
    allowsReading = 1 << 0,
    allowsContentEnumerating = 1 << 0,
    allowsWriting = 1 << 1,
    allowsAddingSubItems = 1 << 1,
    allowsReparenting = 1 << 2,
    allowsRenaming = 1 << 3,
    allowsTrashing = 1 << 4,
    allowsDeleting = 1 << 5,
    allowsEvicting = 1 << 6,
    allowsExcludingFromSync = 1 << 7,
};

using ItemCapabilities = OptionSet<ItemCapability>;

}  // namespace fileprovider
