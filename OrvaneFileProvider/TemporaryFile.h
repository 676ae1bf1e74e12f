// Temporary files of the extension (downloaded thumbnails, upload parts).
#pragma once

#include <filesystem>

namespace orvane {

// Deletes the file at `url`.  A failure (the file is gone already, the
// folder refuses) is neither logged nor thrown: the caller is on its way out
// and has nothing better to do with it.
void removeTemporaryFile(const std::filesystem::path& url) noexcept;

}  // namespace orvane
