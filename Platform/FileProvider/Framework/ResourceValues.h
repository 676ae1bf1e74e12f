// What the system tells of a file in a replicated folder beyond the file
// system's own attributes: whether its contents are here and current, and
// whether its local changes have reached the extension.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fileprovider {

// Downloading statuses.
inline constexpr std::string_view NSURLUbiquitousItemDownloadingStatusNotDownloaded =
    "NSURLUbiquitousItemDownloadingStatusNotDownloaded";
inline constexpr std::string_view NSURLUbiquitousItemDownloadingStatusDownloaded =
    "NSURLUbiquitousItemDownloadingStatusDownloaded";
inline constexpr std::string_view NSURLUbiquitousItemDownloadingStatusCurrent =
    "NSURLUbiquitousItemDownloadingStatusCurrent";

struct UbiquitousResourceValues {
    bool isDirectory = false;
    // One of the statuses above: not downloaded (no local contents, folders
    // included), downloaded (local contents of an older version) or current.
    std::string downloadingStatus = std::string(NSURLUbiquitousItemDownloadingStatusNotDownloaded);
    // No local changes wait for the extension.
    bool isUploaded = true;
    // Local changes are being handed to the extension now.
    bool isUploading = false;
    // Local changes that were tried again and again without being taken:
    // why (the last failure) and how often.
    std::optional<std::string> uploadingError;
};

// The extended attributes a replicated folder on disk shows these values as.
inline constexpr const char* kDownloadingStatusAttribute = "user.orvane.downloadingStatus";
inline constexpr const char* kIsUploadedAttribute = "user.orvane.isUploaded";
inline constexpr const char* kIsUploadingAttribute = "user.orvane.isUploading";
// Only while the file's changes are tried again and again without being taken.
inline constexpr const char* kUploadingErrorAttribute = "user.orvane.uploadingError";

// A file's resource values as its folder on disk shows them; a value the
// file does not carry is none (a file outside a replicated folder carries
// none of them).
struct FileResourceValues {
    bool isDirectory = false;
    std::optional<std::string> downloadingStatus;
    std::optional<bool> isUploaded;
    std::optional<bool> isUploading;
};

// Reads `path`'s own values, never following a symbolic link (a link reads
// as a file without values).  Throws a foundation::Error of the POSIX
// domain when the file's attributes cannot be read (it does not exist).
FileResourceValues readFileResourceValues(const std::filesystem::path& path);

}  // namespace fileprovider
