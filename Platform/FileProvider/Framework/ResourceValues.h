// What the system tells of a file in a replicated folder beyond the file
// system's own attributes: whether its contents are here and current, and
// whether its local changes have reached the extension.
#pragma once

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
};

}  // namespace fileprovider
