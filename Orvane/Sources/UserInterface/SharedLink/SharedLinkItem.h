#pragma once
// One row of the shared-link window's item list: a cloud item named by its
// service identifier, or a local file that is uploaded into the draft link.
// The item owns the upload of its file.
//
// `isUploading` is set when an upload starts, cleared when it fails or is
// cancelled, and stays set after a successful upload, so a file is never
// uploaded twice. The test and the set are one step: two uploads started at
// once send one. Each upload carries a generation number; `cancelUpload()`
// starts a new generation, so a cancelled upload that fails late leaves the
// flag of the upload that replaced it alone.
//
// THREAD-SAFETY: every member may be called from any thread; the upload
// state is guarded by one mutex, never held across the transfer.
// `upload` blocks (run it off the main thread).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Common/AppLog.h"
#include "Common/SharedLinkUpload.h"
#include "Platform/Foundation/Progress.h"

namespace orvane {

class SharedLinkItem {
 public:
  SharedLinkItem(std::optional<std::string> itemID, std::filesystem::path fileURL, bool isUploading);

  const std::optional<std::string>& itemID() const { return itemID_; }
  const std::string& fileName() const { return fileName_; }
  int64_t fileSize() const { return fileSize_; }
  const std::filesystem::path& fileURL() const { return fileURL_; }

  bool isUploading() const;
  std::shared_ptr<foundation::Progress> progress() const;
  std::shared_ptr<MultipartUploader> uploader() const;

  /// Uploads the file into the draft link; returns at once when an upload
  /// runs or has succeeded. Throws the upload's failure.
  void upload(int64_t draftSharedLinkID);
  /// Cancels a running upload; the item gets a fresh progress at 0.
  void cancelUpload();

 private:
  AppLog logger_{"SharedLinkItem"};
  const std::optional<std::string> itemID_;
  const std::string fileName_;
  const int64_t fileSize_;
  const std::filesystem::path fileURL_;

  mutable std::mutex mutex_;
  bool isUploading_;                               // guarded by mutex_
  uint64_t generation_ = 0;                        // guarded by mutex_
  std::shared_ptr<MultipartUploader> uploader_;    // guarded by mutex_
  std::shared_ptr<foundation::Progress> progress_;  // guarded by mutex_
};

}  // namespace orvane
