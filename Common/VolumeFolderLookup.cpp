/*
 * Finds an item's volume folder by comparing two locations supplied by the callbacks and turning
 * the first path component below the root back into an identifier.
 */
#include "Common/VolumeFolderLookup.h"

#include "Common/EntryError.h"

namespace orvane {

std::string folderIdentifierForOrvaneVolume(
    const std::function<std::filesystem::path(const std::string& identifier)>& userVisibleURL,
    const std::function<std::string(const std::filesystem::path& location)>& identifierForUserVisibleFile,
    const std::string& identifier) {
  if (identifier == systemRootContainerIdentifier) throw EntryError();
  const auto root = userVisibleURL(systemRootContainerIdentifier).lexically_normal();
  const auto item = userVisibleURL(identifier).lexically_normal();
  const auto relative = item.lexically_relative(root);
  // With root /r, item /r/A/b leaves "A/b" and picks "A"; "." is the root itself, ".." lies
  // outside it.
  if (relative.empty() || *relative.begin() == "." || *relative.begin() == "..") throw EntryError();
  return identifierForUserVisibleFile(root / *relative.begin());
}

}  // namespace orvane
