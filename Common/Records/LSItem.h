#pragma once
// One child in a folder listing, and one page of a listing.
//
// JSON: LSItem {"id", "name", "isFolder", "size"?, "modifiedAt"?};
// LSResult {"totalCount", "items": [LSItem]}.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Date.h"
#include "Common/Records/Entry.h"
#include "Common/Records/VolumeRole.h"

namespace orvane {

struct LSItem {
  std::string identifier;  // "id"
  std::string name;
  bool isFolder = false;
  std::optional<int64_t> size;
  std::optional<Date> modificationDate;  // "modifiedAt"

  /// The child's entry under the listed folder, with the role (and its
  /// capabilities) of the volume that holds the folder.
  std::shared_ptr<Entry> entry(const std::string& parentIdentifier,
                               std::optional<VolumeRole> inheritedVolumeRole) const;

  bool operator==(const LSItem&) const = default;
};

struct LSResult {
  uint64_t totalCount = 0;  // children of the folder in all pages
  std::vector<LSItem> items;
  bool operator==(const LSResult&) const = default;
};

void to_json(nlohmann::json& j, const LSItem& item);
void from_json(const nlohmann::json& j, LSItem& item);
void to_json(nlohmann::json& j, const LSResult& result);
void from_json(const nlohmann::json& j, LSResult& result);

}  // namespace orvane
