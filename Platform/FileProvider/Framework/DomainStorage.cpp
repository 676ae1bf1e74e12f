/*
 * Maps a domain identifier to a folder under the user's data directory and creates its subfolders
 * on demand. The constructor checks the identifier and fixes the path from the environment without
 * creating anything. userVisibleRoot and temporaryDirectory run the creation on every call, so a
 * folder removed in between is made again.
 */
#include "Platform/FileProvider/Framework/DomainStorage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/Foundation/Error.h"

namespace fileprovider {
namespace {

bool isSafeComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// mkdir -p with 0700 for every folder it creates.
void makePrivateDirectories(const std::filesystem::path& path) {
    // Grows one component at a time: /a/b tries /, /a, then /a/b, so a parent is made before its
    // child.
    std::filesystem::path partial;
    for (const auto& component : path) {
        partial /= component;
        // EEXIST is the normal result for parents already there, whose mode stays as it was.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            // Copied first, since building the message may overwrite errno.
            const int saved = errno;
            throw foundation::Error(foundation::NSPOSIXErrorDomain, saved,
                                    foundation::localizedUserInfo("Could not create " + partial.string() +
                                                                  ": " + std::strerror(saved)));
        }
    }
}

}  // namespace

DomainStorage::DomainStorage(const Domain& domain) {
    if (!isSafeComponent(domain.identifier())) {
        throw foundation::Error(foundation::NSPOSIXErrorDomain, EINVAL,
                                foundation::localizedUserInfo("The domain identifier cannot name a folder."));
    }
    directory_ = storageRoot() / domain.identifier();
}

std::filesystem::path DomainStorage::storageRoot() {
    std::filesystem::path base;
    // An empty or relative value is ignored, as the XDG specification requires, and HOME is tried
    // next.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        base = data;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return base / "Orvane" / "FileProvider";
}

std::filesystem::path DomainStorage::userVisibleRoot() const {
    auto path = directory_ / "Files";
    makePrivateDirectories(path);
    return path;
}

std::filesystem::path DomainStorage::temporaryDirectory() const {
    auto path = directory_ / "Temporary";
    makePrivateDirectories(path);
    return path;
}

}  // namespace fileprovider
