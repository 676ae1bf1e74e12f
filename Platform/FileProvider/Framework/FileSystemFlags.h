// The permission and visibility bits the system gives an item's local copy.
#pragma once

#include "Platform/FileProvider/Framework/OptionSet.h"

namespace fileprovider {

enum class FileSystemFlag : std::uint64_t {
    userExecutable = 1 << 0,
    userReadable = 1 << 1,
    userWritable = 1 << 2,
    hidden = 1 << 3,
    pathExtensionHidden = 1 << 4,
};

using FileSystemFlags = OptionSet<FileSystemFlag>;

}  // namespace fileprovider
