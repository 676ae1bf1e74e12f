/*
 * Flattens an entry into a kind tag and the fields all kinds share, and builds the matching class
 * again from them. The tag is needed because the kind lives in the entry's class and not in its
 * fields. In JSON the tag is a word, so the stored form does not depend on the order of the enum.
 */
#include "Common/Records/EntrySnapshot.h"

#include "Common/Records/JSONCoding.h"

namespace orvane {
namespace {
// These words must stay the same as those `from_json` compares with, or stored snapshots stop
// decoding.
const char* kindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::root: return "root";
    case EntryKind::folder: return "folder";
    case EntryKind::projectFolder: return "projectFolder";
    case EntryKind::file: return "file";
  }
  // Reached only by a value outside the enum, since the switch covers every enumerator.
  return "file";
}
}  // namespace

EntrySnapshot::EntrySnapshot(const Entry& entry) : kind(entry.kind()), fields(entry.fields()) {}

std::shared_ptr<Entry> EntrySnapshot::materialize() const {
  switch (kind) {
    // The root's constructor supplies its fixed identifier, name and capabilities, so `fields` is
    // not used here.
    case EntryKind::root: {
      auto root = std::make_shared<RootEntry>();
      return root;
    }
    case EntryKind::folder: return std::make_shared<FolderEntry>(fields);
    case EntryKind::projectFolder: return std::make_shared<ProjectFolderEntry>(fields);
    case EntryKind::file: return std::make_shared<FileEntry>(fields);
  }
  return std::make_shared<FileEntry>(fields);
}

void to_json(nlohmann::json& j, const EntrySnapshot& s) {
  j = nlohmann::json::object();
  j["kind"] = kindName(s.kind);
  j["identifier"] = s.fields.identifier;
  j["parentIdentifier"] = s.fields.parentIdentifier;
  j["filename"] = s.fields.filename;
  json::put(j, "size", s.fields.size);
  json::putDate(j, "modificationDate", s.fields.modificationDate);
  j["capabilities"] = s.fields.capabilities;
  json::put(j, "volumeRole", s.fields.volumeRole);
}

void from_json(const nlohmann::json& j, EntrySnapshot& s) {
  const auto kind = json::required<std::string>(j, "kind");
  // The kind is settled before any field is assigned, so an unknown word throws with `s`
  // unchanged. The exception is the JSON library's own type error, so handlers for its exceptions
  // catch this case too.
  if (kind == "root") s.kind = EntryKind::root;
  else if (kind == "folder") s.kind = EntryKind::folder;
  else if (kind == "projectFolder") s.kind = EntryKind::projectFolder;
  else if (kind == "file") s.kind = EntryKind::file;
  else throw nlohmann::json::type_error::create(302, "unknown entry kind '" + kind + "'", &j);
  s.fields.identifier = json::required<std::string>(j, "identifier");
  s.fields.parentIdentifier = json::required<std::string>(j, "parentIdentifier");
  s.fields.filename = json::required<std::string>(j, "filename");
  s.fields.size = json::optional<int64_t>(j, "size");
  s.fields.modificationDate = json::optionalDate(j, "modificationDate");
  s.fields.capabilities = json::required<uint32_t>(j, "capabilities");
  s.fields.volumeRole = json::optional<VolumeRole>(j, "volumeRole");
}

}  // namespace orvane
