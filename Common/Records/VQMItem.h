#pragma once
// The service's record of one item (file, folder, volume folder or the
// user's own folder).
//
// JSON (Common/API.md): {"id", "parentId"?, "name", "isFolder", "isVolume"?,
// "isMyFolder"? (0 or 1), "size"?, "modifiedAt"?, "volumeRole"?}.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Common/Date.h"
#include "Common/Records/Entry.h"
#include "Common/Records/VolumeRole.h"

namespace orvane {

struct VQMItem {
  std::string identifier;                 // "id"; "01" for the user's own folder
  std::string parentIdentifier;           // "parentId"; empty for root-level items
  std::string name;
  bool isFolder = false;
  bool isVolume = false;                  // the item is a volume's folder
  uint8_t isMyFolder = 0;                 // the own-folder marker: 1 for the user's own folder
  std::optional<int64_t> size;
  std::optional<Date> modificationDate;   // "modifiedAt"
  std::optional<VolumeRole> volumeRole;   // the caller's role in the volume holding the item

  /// The entry of this record:
  /// - own-folder marker 1: a `FolderEntry` "01" under the root, role owner
  ///   unless the record names one;
  /// - a volume folder: a `ProjectFolderEntry` under the root;
  /// - otherwise a `FolderEntry` or `FileEntry` under `parentIdentifier`
  ///   (the root when it is empty), with the capabilities of its role.
  std::shared_ptr<Entry> entry() const;

  bool operator==(const VQMItem&) const = default;
};

void to_json(nlohmann::json& j, const VQMItem& item);
void from_json(const nlohmann::json& j, VQMItem& item);

}  // namespace orvane
