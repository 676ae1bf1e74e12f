#pragma once
// The caller's role in a volume, and the capabilities each role grants.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane {

/// Item capability bits, as the file-provider layer reads them.
namespace Capability {
inline constexpr uint32_t reading = 1;            // also content enumeration
inline constexpr uint32_t writing = 2;            // also adding sub-items
inline constexpr uint32_t reparenting = 4;
inline constexpr uint32_t renaming = 8;
inline constexpr uint32_t trashing = 16;
inline constexpr uint32_t deleting = 32;
inline constexpr uint32_t evicting = 64;
inline constexpr uint32_t excludingFromSync = 128;
}  // namespace Capability

/// Seven cases in this order; `unknown` (a role the service did not name or
/// that this client does not know) comes first, `owner` second.
enum class VolumeRole { unknown, owner, manager, editor, viewer, previewer, uploader };

/// The wire name ("owner", ...). Unknown names read as `unknown`.
std::string_view wireName(VolumeRole role);
VolumeRole volumeRoleFromWireName(std::string_view name);

/// Capabilities of the folders and files inside a volume where the caller
/// has this role.
uint32_t inheritedFolderCapabilities(VolumeRole role);

/// Capabilities of an item whose role is unknown to the client: read only.
inline constexpr uint32_t defaultItemCapabilities = Capability::reading | Capability::evicting;

/// Capabilities of a root-level folder (a volume or the user's own folder):
/// what the role grants inside it, without moving, renaming or deleting the
/// folder itself.
uint32_t rootLevelFolderCapabilities(std::optional<VolumeRole> role);

void to_json(nlohmann::json& j, const VolumeRole& role);
void from_json(const nlohmann::json& j, VolumeRole& role);

}  // namespace orvane
