/*
 * Reads a file's state with one lstat and one extended-attribute read per value, none of which
 * follows a symbolic link; only a failed lstat throws, while an unreadable attribute just leaves
 * its field empty.
 */
#include "Platform/FileProvider/Framework/ResourceValues.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "Platform/Foundation/Error.h"

namespace fileprovider {
namespace {

std::optional<std::string> attribute(const std::filesystem::path& path, const char* name) {
    char value[256];
    // The value is not null-terminated, so the returned size bounds it; one longer than 256 bytes
    // fails with ERANGE and reads as none.
    const ssize_t size = ::lgetxattr(path.c_str(), name, value, sizeof value);
    if (size < 0) return std::nullopt;
    return std::string(value, static_cast<size_t>(size));
}

std::optional<bool> flag(const std::filesystem::path& path, const char* name) {
    const auto value = attribute(path, name);
    if (value == "true") return true;
    if (value == "false") return false;
    return std::nullopt;
}

}  // namespace

FileResourceValues readFileResourceValues(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        // Saved first, since building the error could change errno.
        const int error = errno;
        throw foundation::Error(foundation::NSPOSIXErrorDomain, error,
                                foundation::localizedUserInfo(std::strerror(error)));
    }
    FileResourceValues values;
    values.isDirectory = S_ISDIR(status.st_mode);
    values.downloadingStatus = attribute(path, kDownloadingStatusAttribute);
    values.isUploaded = flag(path, kIsUploadedAttribute);
    values.isUploading = flag(path, kIsUploadingAttribute);
    return values;
}

}  // namespace fileprovider
