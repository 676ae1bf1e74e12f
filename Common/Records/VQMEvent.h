#pragma once
// One change in the service's event feed.
//
// JSON: {"kind", "date", "id"?, "inode"?, "path"?, "toItem"?: {"inode"?,
// "path"?}}. `kind` is one of "copy", "create", "modify", "move", "rename",
// "restore", "trash"; any other text reads as `unknown`.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "Common/Date.h"

namespace orvane {

struct VQMEventItem {
  std::optional<std::string> inode;
  std::optional<std::string> path;
  bool operator==(const VQMEventItem&) const = default;
};

struct VQMEvent {
  enum class Kind { copy, create, modify, move, rename, restore, trash, unknown };

  Kind kind = Kind::unknown;
  Date date{};
  std::optional<std::string> id;     // the event's own identifier
  std::optional<std::string> inode;  // the changed item's identifier
  std::optional<std::string> path;   // the item's path below the root
  std::optional<VQMEventItem> toItem;

  /// One line for logs: kind, date, event id and item identifier. The path
  /// is left out (it names the user's files).
  std::string description() const;
  bool operator==(const VQMEvent&) const = default;
};

std::string_view wireName(VQMEvent::Kind kind);

void to_json(nlohmann::json& j, const VQMEventItem& item);
void from_json(const nlohmann::json& j, VQMEventItem& item);
void to_json(nlohmann::json& j, const VQMEvent& event);
void from_json(const nlohmann::json& j, VQMEvent& event);

}  // namespace orvane
