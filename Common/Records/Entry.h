#pragma once
// Entries: the client's view of one item of the service, as records turn
// into it and as the file-provider items wrap it.
//
// The kinds form a closed family: `RootEntry` (the domain's root),
// `ProjectFolderEntry` (a volume), `FolderEntry` (any other folder, the
// user's own folder included) and `FileEntry`. They are siblings, so testing
// for one kind (dynamic_cast or kind()) never matches another.
//
// Identifiers hold together across requests: root-level entries (volumes and
// the user's own folder) carry `systemRootContainerIdentifier` as their
// parent, and the user's own folder is `myFolderIdentifier` ("01") both as
// its own identifier and as the parent of its children.
//
// THREAD-SAFETY: an entry is a plain value; share it read-only, or copy it
// (clone()) before calling a setter.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Common/Date.h"
#include "Common/Records/VolumeRole.h"

namespace orvane {

/// The system's identifier of the domain's root container, as the
/// file-provider layer spells it.
inline constexpr const char* systemRootContainerIdentifier = "NSFileProviderRootContainerItemIdentifier";
/// The system's identifier of the trash container.
inline constexpr const char* systemTrashContainerIdentifier = "NSFileProviderTrashContainerItemIdentifier";
/// The identifier of the user's own folder, on the wire and in entries.
inline constexpr const char* myFolderIdentifier = "01";

enum class EntryKind { root, folder, projectFolder, file };

/// The values every entry carries.
struct EntryFields {
  std::string identifier;
  std::string parentIdentifier;
  std::string filename;
  std::optional<int64_t> size;
  std::optional<Date> modificationDate;
  uint32_t capabilities = 0;
  std::optional<VolumeRole> volumeRole;
};

class Entry {
 public:
  virtual ~Entry() = default;
  virtual EntryKind kind() const = 0;
  virtual std::shared_ptr<Entry> clone() const = 0;

  bool isFolder() const { return kind() != EntryKind::file; }
  const std::string& identifier() const { return fields_.identifier; }
  const std::string& parentIdentifier() const { return fields_.parentIdentifier; }
  const std::string& filename() const { return fields_.filename; }
  const std::optional<int64_t>& size() const { return fields_.size; }
  const std::optional<Date>& modificationDate() const { return fields_.modificationDate; }
  uint32_t capabilities() const { return fields_.capabilities; }
  const std::optional<VolumeRole>& volumeRole() const { return fields_.volumeRole; }
  const EntryFields& fields() const { return fields_; }

  void setParentIdentifier(std::string parent) { fields_.parentIdentifier = std::move(parent); }
  void setVolumeRole(std::optional<VolumeRole> role) { fields_.volumeRole = role; }

 protected:
  explicit Entry(EntryFields fields) : fields_(std::move(fields)) {}

 private:
  EntryFields fields_;
};

/// The domain's root: identifier and parent are the system's root container.
class RootEntry final : public Entry {
 public:
  RootEntry();
  EntryKind kind() const override { return EntryKind::root; }
  std::shared_ptr<Entry> clone() const override { return std::make_shared<RootEntry>(*this); }
};

class FolderEntry final : public Entry {
 public:
  explicit FolderEntry(EntryFields fields) : Entry(std::move(fields)) {}
  EntryKind kind() const override { return EntryKind::folder; }
  std::shared_ptr<Entry> clone() const override { return std::make_shared<FolderEntry>(*this); }
};

/// A volume (project folder) at the root.
class ProjectFolderEntry final : public Entry {
 public:
  explicit ProjectFolderEntry(EntryFields fields) : Entry(std::move(fields)) {}
  EntryKind kind() const override { return EntryKind::projectFolder; }
  std::shared_ptr<Entry> clone() const override { return std::make_shared<ProjectFolderEntry>(*this); }
};

class FileEntry final : public Entry {
 public:
  explicit FileEntry(EntryFields fields) : Entry(std::move(fields)) {}
  EntryKind kind() const override { return EntryKind::file; }
  std::shared_ptr<Entry> clone() const override { return std::make_shared<FileEntry>(*this); }
};

/// A content and a metadata version, each a 64-bit value.
struct Version {
  int64_t content = 0;
  int64_t metadata = 0;
  bool operator==(const Version&) const = default;
};

}  // namespace orvane
