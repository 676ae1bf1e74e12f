/*
 * Runs one file's transfer into a draft link and lets another thread cancel it at any point.
 * upload() claims the item under the mutex, builds its uploader unlocked, publishes it under the
 * mutex and then transfers unlocked. cancelUpload() bumps the generation, by which a running
 * upload() learns that its claim is gone.
 */
#include "Orvane/Sources/UserInterface/SharedLink/SharedLinkItem.h"

#include "Common/Helpers.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Platform/Foundation/CancellationError.h"

namespace orvane {

// Members initialise in declaration order, so the name and size are read before fileURL is moved
// from, and the progress total uses the finished size. An unreadable size counts as 0.
SharedLinkItem::SharedLinkItem(std::optional<std::string> itemID, std::filesystem::path fileURL, bool isUploading)
    : itemID_(std::move(itemID)),
      fileName_(fileURL.filename().string()),
      fileSize_(orvane::fileSize(fileURL).value_or(0)),
      fileURL_(std::move(fileURL)),
      isUploading_(isUploading),
      progress_(foundation::Progress::create(fileSize_)) {}

bool SharedLinkItem::isUploading() const {
  std::lock_guard lock(mutex_);
  return isUploading_;
}

std::shared_ptr<foundation::Progress> SharedLinkItem::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::shared_ptr<MultipartUploader> SharedLinkItem::uploader() const {
  std::lock_guard lock(mutex_);
  return uploader_;
}

void SharedLinkItem::upload(int64_t draftSharedLinkID) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (isUploading_) return;
    isUploading_ = true;
    generation = ++generation_;
  }
  // Clears the flag of this upload only: a cancel since has started another
  // generation.
  auto failed = [this, generation] {
    std::lock_guard lock(mutex_);
    if (generation_ == generation) isUploading_ = false;
  };
  std::shared_ptr<MultipartUploader> uploader;
  std::shared_ptr<foundation::Progress> progress;
  try {
    WebConnection connection(Authenticator::backendForSharedDomain(), true);
    uploader = std::make_shared<MultipartUploader>(connection, fileURL_, std::to_string(draftSharedLinkID),
                                                   SharedLinkUploadService(connection));
    std::lock_guard lock(mutex_);
    // A cancel that came while the uploader was being built could not reach it, so the changed
    // generation stops the upload here.
    if (generation_ != generation) throw foundation::CancellationError();
    uploader_ = uploader;
    progress = progress_;
  } catch (...) {
    // The lock above is released before the handler runs, so failed() can take the mutex again.
    failed();
    throw;
  }
  try {
    uploader->upload(progress);
  } catch (...) {
    failed();
    throw;
  }
}

void SharedLinkItem::cancelUpload() {
  std::shared_ptr<MultipartUploader> uploader;
  {
    std::lock_guard lock(mutex_);
    uploader = uploader_;
    progress_ = foundation::Progress::create(fileSize_);
    isUploading_ = false;
    ++generation_;
  }
  // Called after the mutex is released; the local pointer keeps the uploader alive meanwhile.
  if (uploader) uploader->cancel();
}

}  // namespace orvane
