/*
 * Translates volume roles to and from wire text through one table, and turns a role into
 * capability bits. Text without a row decodes as `unknown`, which falls to the read-only default,
 * so an unfamiliar role does not grant writing. Root-level folders start from the same bits and
 * are then masked.
 */
#include "Common/Records/VolumeRole.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace orvane {
namespace {
constexpr std::array<std::pair<VolumeRole, std::string_view>, 7> kNames{{
    {VolumeRole::unknown, "unknown"}, {VolumeRole::owner, "owner"}, {VolumeRole::manager, "manager"},
    {VolumeRole::editor, "editor"}, {VolumeRole::viewer, "viewer"}, {VolumeRole::previewer, "previewer"},
    {VolumeRole::uploader, "uploader"},
}};
}

std::string_view wireName(VolumeRole role) {
  for (const auto& [r, name] : kNames)
    if (r == role) return name;
  return "unknown";
}

VolumeRole volumeRoleFromWireName(std::string_view name) {
  for (const auto& [r, n] : kNames)
    if (n == name) return r;
  return VolumeRole::unknown;
}

uint32_t inheritedFolderCapabilities(VolumeRole role) {
  using namespace Capability;
  switch (role) {
    case VolumeRole::owner:
    case VolumeRole::manager:
    case VolumeRole::editor:
      // The bits add up to 127; `excludingFromSync` (128) is not granted.
      return reading | writing | reparenting | renaming | trashing | deleting | evicting;
    case VolumeRole::uploader:
      return reading | writing | evicting;
    case VolumeRole::viewer:
    case VolumeRole::previewer:
    case VolumeRole::unknown:
      break;
  }
  return defaultItemCapabilities;
}

uint32_t rootLevelFolderCapabilities(std::optional<VolumeRole> role) {
  using namespace Capability;
  const uint32_t inside = role ? inheritedFolderCapabilities(*role) : defaultItemCapabilities;
  // The mask is 1 + 2 + 64 = 67: an editor's 127 becomes 67, while a viewer's 65 stays 65.
  return inside & (reading | writing | evicting);
}

void to_json(nlohmann::json& j, const VolumeRole& role) { j = std::string(wireName(role)); }

void from_json(const nlohmann::json& j, VolumeRole& role) {
  role = volumeRoleFromWireName(j.get<std::string>());
}

}  // namespace orvane
