#pragma once
// A codable copy of any entry, for stores that outlive the process (the
// volume cache). Encoding then decoding gives an entry of the same kind with
// the same values.
//
// JSON: {"kind": "root"|"folder"|"projectFolder"|"file", "identifier",
// "parentIdentifier", "filename", "size"?, "modificationDate"?,
// "capabilities", "volumeRole"?}. An unknown kind is a decoding error.

#include <nlohmann/json_fwd.hpp>

#include <memory>

#include "Common/Records/Entry.h"

namespace orvane {

class EntrySnapshot {
 public:
  EntrySnapshot() = default;
  explicit EntrySnapshot(const Entry& entry);

  /// A new entry of the snapshot's kind.
  std::shared_ptr<Entry> materialize() const;

  EntryKind kind = EntryKind::file;
  EntryFields fields;
};

void to_json(nlohmann::json& j, const EntrySnapshot& snapshot);
void from_json(const nlohmann::json& j, EntrySnapshot& snapshot);

}  // namespace orvane
