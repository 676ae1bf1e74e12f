// JSON coding and entries of the item records.
#include <nlohmann/json.hpp>

#include "Common/Records/DownloadURL.h"
#include "Common/Records/JSONCoding.h"
#include "Common/Records/LSItem.h"
#include "Common/Records/SearchResult.h"
#include "Common/Records/VQMItem.h"
#include "Common/Records/VQMVolume.h"

namespace orvane {

// The order of the tests decides the kind: the user's own folder comes before volumes, and volumes
// before ordinary items. An item marked as both own folder and volume therefore becomes a
// `FolderEntry`. Only the marker value 1 selects the first case.
std::shared_ptr<Entry> VQMItem::entry() const {
  if (isMyFolder == 1) {
    // Without a role the user counts as owner of their own folder. The filled-in role goes into
    // both the capabilities and the entry, so the two agree. The item's own identifier is replaced
    // by `myFolderIdentifier`, which its children name as their parent.
    const auto role = volumeRole.value_or(VolumeRole::owner);
    return std::make_shared<FolderEntry>(EntryFields{myFolderIdentifier, systemRootContainerIdentifier, name,
                                                     std::nullopt, modificationDate,
                                                     rootLevelFolderCapabilities(role), role});
  }
  // The record's parent, size and `isFolder` are ignored for a volume: it is placed directly under
  // the root. A missing role stays missing and is handed on as none, unlike the owner default
  // above.
  if (isVolume) {
    return std::make_shared<ProjectFolderEntry>(EntryFields{identifier, systemRootContainerIdentifier, name,
                                                            std::nullopt, modificationDate,
                                                            rootLevelFolderCapabilities(volumeRole),
                                                            volumeRole});
  }
  // Ordinary items. An empty parent means the root, so the entry never carries an empty parent
  // identifier. A folder drops its size: with size 4096 a file keeps 4096, while a folder gets
  // none. With a role, files and folders alike take their capabilities from the inherited mapping;
  // without one they get the default set.
  EntryFields fields{identifier,
                     parentIdentifier.empty() ? std::string(systemRootContainerIdentifier) : parentIdentifier,
                     name,
                     isFolder ? std::nullopt : size,
                     modificationDate,
                     volumeRole ? inheritedFolderCapabilities(*volumeRole) : defaultItemCapabilities,
                     volumeRole};
  if (isFolder) return std::make_shared<FolderEntry>(std::move(fields));
  return std::make_shared<FileEntry>(std::move(fields));
}

void to_json(nlohmann::json& j, const VQMItem& item) {
  j = nlohmann::json::object();
  j["id"] = item.identifier;
  // Left out when empty, which matches the decoder: it reads a missing "parentId" as an empty
  // string.
  if (!item.parentIdentifier.empty()) j["parentId"] = item.parentIdentifier;
  j["name"] = item.name;
  j["isFolder"] = item.isFolder;
  // False flags are omitted, because the decoder takes a missing flag as false. The own-folder
  // marker is written as a number, not as a boolean.
  if (item.isVolume) j["isVolume"] = true;
  if (item.isMyFolder) j["isMyFolder"] = item.isMyFolder;
  json::put(j, "size", item.size);
  json::putDate(j, "modifiedAt", item.modificationDate);
  json::put(j, "volumeRole", item.volumeRole);
}

void from_json(const nlohmann::json& j, VQMItem& item) {
  item.identifier = json::required<std::string>(j, "id");
  item.parentIdentifier = json::optional<std::string>(j, "parentId").value_or("");
  item.name = json::required<std::string>(j, "name");
  item.isFolder = json::optional<bool>(j, "isFolder").value_or(false);
  item.isVolume = json::optional<bool>(j, "isVolume").value_or(false);
  // The marker is a one-byte number; a boolean is read as 0 or 1 too.
  auto marker = j.find("isMyFolder");
  // A missing key and a null both mean 0. A value that is neither boolean nor number, such as a
  // string, makes `get` throw the JSON library's type error.
  if (marker == j.end() || marker->is_null()) item.isMyFolder = 0;
  else if (marker->is_boolean()) item.isMyFolder = marker->get<bool>() ? 1 : 0;
  else item.isMyFolder = marker->get<uint8_t>();
  item.size = json::optional<int64_t>(j, "size");
  item.modificationDate = json::optionalDate(j, "modifiedAt");
  item.volumeRole = json::optional<VolumeRole>(j, "volumeRole");
}

// A listed item knows neither its parent nor its role, so the caller supplies both from the folder
// it listed. The parent is used as given, with no replacement for an empty one. For children of
// the user's own folder it must be `myFolderIdentifier`, or they would not match that folder's
// entry. Size and capabilities follow the same rules as an ordinary `VQMItem`.
std::shared_ptr<Entry> LSItem::entry(const std::string& parentIdentifier,
                                     std::optional<VolumeRole> inheritedVolumeRole) const {
  EntryFields fields{identifier,
                     parentIdentifier,
                     name,
                     isFolder ? std::nullopt : size,
                     modificationDate,
                     inheritedVolumeRole ? inheritedFolderCapabilities(*inheritedVolumeRole)
                                         : defaultItemCapabilities,
                     inheritedVolumeRole};
  if (isFolder) return std::make_shared<FolderEntry>(std::move(fields));
  return std::make_shared<FileEntry>(std::move(fields));
}

void to_json(nlohmann::json& j, const LSItem& item) {
  j = nlohmann::json::object();
  j["id"] = item.identifier;
  j["name"] = item.name;
  j["isFolder"] = item.isFolder;
  json::put(j, "size", item.size);
  json::putDate(j, "modifiedAt", item.modificationDate);
}

// A record without "isFolder" is taken as a file, and this decides the class of its entry.
void from_json(const nlohmann::json& j, LSItem& item) {
  item.identifier = json::required<std::string>(j, "id");
  item.name = json::required<std::string>(j, "name");
  item.isFolder = json::optional<bool>(j, "isFolder").value_or(false);
  item.size = json::optional<int64_t>(j, "size");
  item.modificationDate = json::optionalDate(j, "modifiedAt");
}

void to_json(nlohmann::json& j, const LSResult& result) {
  j = nlohmann::json{{"totalCount", result.totalCount}, {"items", result.items}};
}

// Both keys are required, so a result without "items" is not read as an empty one. The count is
// not compared with the number of items.
void from_json(const nlohmann::json& j, LSResult& result) {
  result.totalCount = json::required<uint64_t>(j, "totalCount");
  result.items = json::required<std::vector<LSItem>>(j, "items");
}

// Gives the same shape as the volume case of `VQMItem::entry`, so a volume gets the same
// identifier, parent and kind whichever record it came from. Keep the two in step. The size is
// always none, and a missing role is passed on as none.
std::shared_ptr<Entry> VQMVolume::entry() const {
  return std::make_shared<ProjectFolderEntry>(EntryFields{identifier, systemRootContainerIdentifier, name,
                                                          std::nullopt, modificationDate,
                                                          rootLevelFolderCapabilities(role), role});
}

void to_json(nlohmann::json& j, const VQMVolume& volume) {
  j = nlohmann::json::object();
  j["id"] = volume.identifier;
  j["name"] = volume.name;
  json::put(j, "role", volume.role);
  json::putDate(j, "modifiedAt", volume.modificationDate);
}

void from_json(const nlohmann::json& j, VQMVolume& volume) {
  volume.identifier = json::required<std::string>(j, "id");
  volume.name = json::required<std::string>(j, "name");
  volume.role = json::optional<VolumeRole>(j, "role");
  volume.modificationDate = json::optionalDate(j, "modifiedAt");
}

void to_json(nlohmann::json& j, const SearchResult& result) {
  j = nlohmann::json{{"totalCount", result.totalCount}, {"items", result.items}};
}

// The items are full `VQMItem` records with their own parent and role, so each can build its entry
// without help from the caller, unlike those of `LSResult`.
void from_json(const nlohmann::json& j, SearchResult& result) {
  result.totalCount = json::required<int64_t>(j, "totalCount");
  result.items = json::required<std::vector<VQMItem>>(j, "items");
}

void to_json(nlohmann::json& j, const DownloadURL& answer) {
  j = nlohmann::json::object();
  json::put(j, "url", answer.url);
  json::putDate(j, "expiresAt", answer.expiresAt);
}

// Neither key is required: an answer without a url decodes normally, and the caller has to test
// `url` before using it.
void from_json(const nlohmann::json& j, DownloadURL& answer) {
  answer.url = json::optional<std::string>(j, "url");
  answer.expiresAt = json::optionalDate(j, "expiresAt");
}

}  // namespace orvane
