#pragma once
// Eviction of downloaded copies on request (the "orvane://evict?path=..."
// link): the items below a folder or file of the synchronised folder keep
// existing, their local contents are dropped and download again on demand.
//
// `evict(relativePath:)` resolves the path below the domain's root (its
// existing part through symbolic links, so that no link leads outside),
// refuses a path that leaves the root or holds a NUL byte, collects every
// file below it without following directory links, keeps those whose
// contents are here and uploaded, resolves their item identifiers one by one
// and asks the system to evict them, four at a time, ending with one
// summary line:
//   "evict done: success=S failed=F skipped(dataless=D, dirty/uploading=U,
//    unresolved=R, metadataUnavailable=M) elapsed=E.Es"
// A request that arrives while one runs is dropped ("evict skipped: already
// running (path=...)"). The file-provider service itself refuses files
// outside the domain's folder and items with changes not yet uploaded, so a
// link swapped in during the walk cannot cost data.
//
// One coordinator exists per registered domain; it holds the manager weakly.
//
// THREAD-SAFETY (an actor): `evict` may be called from any thread and
// blocks for the whole request (call it off the main thread); requests do
// not overlap. The helpers are for the coordinator's own use and tests.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/AppLog.h"
#include "Orvane/Sources/AppDelegate/Collaborators.h"
#include "Platform/FileProvider/Framework/Manager.h"

namespace orvane {

/// The counters of one request.
struct EvictionSkipCounts {
  int64_t dataless = 0;             // no local contents
  int64_t dirtyUploading = 0;       // local changes not uploaded, or being uploaded
  int64_t unresolved = 0;           // no item identifier for the file
  int64_t metadataUnavailable = 0;  // resource values unreadable
};

class EvictionCoordinator final : public EvictionCoordinatorInterface {
 public:
  static constexpr size_t evictionWindow = 4;

  explicit EvictionCoordinator(const std::shared_ptr<fileprovider::Manager>& manager);

  void evict(const std::string& relativePath) override;

  /// The files at or below `url` (directories are never candidates).
  std::vector<std::filesystem::path> collectCandidates(const std::filesystem::path& url) const;
  /// Whether the file's contents are here and uploaded; counts why not.
  bool shouldEvict(const std::filesystem::path& url, EvictionSkipCounts& skips) const;
  /// Whether `url` is `root` or below it, both resolved through links,
  /// compared component by component.
  static bool isInsideRoot(const std::filesystem::path& url, const std::filesystem::path& root);
  /// Resolves the targets' identifiers, then evicts at most four at a time;
  /// answers the number evicted.
  int64_t runEvictions(const std::vector<std::filesystem::path>& targets,
                       const std::shared_ptr<fileprovider::Manager>& manager, EvictionSkipCounts& skips) const;
  /// Asks the system to evict one item; false (logged) when it refuses.
  bool evictItem(const std::string& identifier, const std::shared_ptr<fileprovider::Manager>& manager) const;

 private:
  void perform(const std::string& path, const std::shared_ptr<fileprovider::Manager>& manager);

  const std::weak_ptr<fileprovider::Manager> manager_;
  const AppLog logger_{"EvictionCoordinator"};
  std::mutex mutex_;
  bool isRunning_ = false;  // guarded by mutex_
};

}  // namespace orvane
