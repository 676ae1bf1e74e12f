/*
 * Deletes a path through the error-code overload, so a filesystem failure does not throw.
 */
#include "OrvaneFileProvider/TemporaryFile.h"

#include <system_error>

namespace orvane {

void removeTemporaryFile(const std::filesystem::path& url) noexcept {
    std::error_code ignored;
    std::filesystem::remove(url, ignored);
}

}  // namespace orvane
