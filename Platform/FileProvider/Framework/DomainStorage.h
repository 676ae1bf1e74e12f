// Where the file-provider system keeps a domain's files on this machine:
//
//   $XDG_DATA_HOME/Orvane/FileProvider/<domain identifier>/
//       Files/       the replicated folder the user sees (the root container)
//       Temporary/   the extension's temporary files
//
// ($XDG_DATA_HOME defaults to ~/.local/share.)  Folders are created with
// mode 0700 when first asked for.
//
// A domain identifier becomes one path component, so an identifier that is
// empty, "." or "..", or holds a "/" or a NUL, is refused (an invalid
// argument error): it could otherwise name a folder outside the storage.
#pragma once

#include <filesystem>

#include "Platform/FileProvider/Framework/Domain.h"

namespace fileprovider {

class DomainStorage {
public:
    explicit DomainStorage(const Domain& domain);

    // $XDG_DATA_HOME/Orvane/FileProvider
    static std::filesystem::path storageRoot();

    const std::filesystem::path& directory() const { return directory_; }
    // Both create the folder (and its parents) when missing; throw a
    // foundation::Error of NSPOSIXErrorDomain when that fails.
    std::filesystem::path userVisibleRoot() const;
    std::filesystem::path temporaryDirectory() const;

private:
    std::filesystem::path directory_;
};

}  // namespace fileprovider
