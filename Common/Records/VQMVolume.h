#pragma once
// A volume (team project folder) the user can reach.
//
// JSON: {"id", "name", "role"?, "modifiedAt"?}.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>

#include "Common/Date.h"
#include "Common/Records/Entry.h"
#include "Common/Records/VolumeRole.h"

namespace orvane {

struct VQMVolume {
  std::string identifier;  // "id"
  std::string name;
  std::optional<VolumeRole> role;
  std::optional<Date> modificationDate;  // "modifiedAt"

  /// A `ProjectFolderEntry` under the root carrying the volume's role.
  std::shared_ptr<Entry> entry() const;

  bool operator==(const VQMVolume&) const = default;
};

void to_json(nlohmann::json& j, const VQMVolume& volume);
void from_json(const nlohmann::json& j, VQMVolume& volume);

}  // namespace orvane
