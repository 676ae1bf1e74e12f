// Options the system passes to create, modify and delete calls.
#pragma once

#include "Platform/FileProvider/Framework/OptionSet.h"

namespace fileprovider {

enum class CreateItemOption : std::uint64_t {
    // The item may exist already on the service (a re-import, or a local
    // copy that survived a rebuild of the domain).
    mayAlreadyExist = 1 << 0,
    deletionConflicted = 1 << 1,
};
using CreateItemOptions = OptionSet<CreateItemOption>;

enum class ModifyItemOption : std::uint64_t {
    mayAlreadyExist = 1 << 0,
};
using ModifyItemOptions = OptionSet<ModifyItemOption>;

enum class DeleteItemOption : std::uint64_t {
    // A folder is deleted with everything below it.
    recursive = 1 << 0,
};
using DeleteItemOptions = OptionSet<DeleteItemOption>;

}  // namespace fileprovider
