#pragma once
// `folderIdentifierForOrvaneVolume(for:)`: the identifier of the volume
// folder (or the user's own folder) that holds an item, found through the
// file-provider manager of the domain.
//
// The volume folder is the first folder below the domain's root on the way
// to the item: the manager gives the item's user-visible location and the
// root's, and the identifier of the first path component below the root is
// the answer. A root-level folder is its own volume folder.
//
// The manager belongs to the file-provider layer, which Common does not
// link; the function takes any manager with
//   std::filesystem::path getUserVisibleURL(const Identifier&) const
//   static std::pair<Identifier, ...> getIdentifierForUserVisibleFile(const std::filesystem::path&)
// where Identifier is made from a raw string and gives it back as rawValue().
// Failures of the manager are thrown unchanged; an item that is the root,
// or whose location is not below the root, is an `EntryError`.

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>

#include "Common/Records/Entry.h"

namespace orvane {

/// The lookup on two plain functions (what the manager template below
/// reduces to).
std::string folderIdentifierForOrvaneVolume(
    const std::function<std::filesystem::path(const std::string& identifier)>& userVisibleURL,
    const std::function<std::string(const std::filesystem::path& location)>& identifierForUserVisibleFile,
    const std::string& identifier);

template <typename Manager>
std::string folderIdentifierForOrvaneVolume(const Manager& manager, const std::string& identifier) {
  using Identifier = std::remove_cvref_t<
      decltype(Manager::getIdentifierForUserVisibleFile(std::filesystem::path()).first)>;
  return folderIdentifierForOrvaneVolume(
      [&manager](const std::string& id) { return manager.getUserVisibleURL(Identifier(id)); },
      [](const std::filesystem::path& location) {
        return std::string(Manager::getIdentifierForUserVisibleFile(location).first.rawValue());
      },
      identifier);
}

}  // namespace orvane
