#pragma once
// The upload of a local file into a draft shared link.
//
// `SharedLinkUploadService` names the requests of such an upload for one
// connection (Common/API.md: create, part address, complete, abort).
// `MultipartUploader` sends one file through them: it creates the upload,
// sends the file in parts of `partSize` bytes, one after another, each with
// its Content-MD5 to the presigned address the service hands out, and
// completes the upload with the parts' ETags (a part that fails on the
// transport or with a 5xx or 429 is sent again, `maxPartAttempts` in all); the service answers the file
// it now holds in the draft (`PostedItem`). A failed or cancelled upload is
// aborted on the service (as far as it still answers) before the error is
// thrown. At most one part is held in memory at a time.
//
// `upload(progress)` advances `progress` (its total should be the file's
// size) by the bytes sent. `cancel()` stops it from any thread: the part in
// flight is cancelled and `upload` throws (NSURLErrorCancelled, or
// CancellationError between requests).
//
// THREAD-SAFETY: `upload` runs once, on one thread (it blocks); `cancel` may
// be called from any thread at any time, also before `upload` starts.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/AppLog.h"
#include "Common/Records/MultiPartUpload.h"
#include "Common/Records/SharedLink.h"
#include "Common/WebConnection.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/URLSessionTask.h"

namespace orvane {

class SharedLinkUploadService {
 public:
  explicit SharedLinkUploadService(WebConnection connection) : connection_(std::move(connection)) {}

  const WebConnection& connection() const { return connection_; }
  MultiPartUpload createUpload(const std::string& draftID, const std::string& name, int64_t size) const;
  std::string partURL(const std::string& draftID, const std::string& key, uint64_t partNumber) const;
  PostedItem completeUpload(const std::string& draftID, const std::string& key,
                            const std::vector<std::string>& eTags) const;
  void abortUpload(const std::string& draftID, const std::string& key) const;

 private:
  WebConnection connection_;
};

class MultipartUploader {
 public:
  static constexpr int64_t partSize = 8 * 1024 * 1024;
  /// Sends of one part in all, when the transport or the storage fails
  /// (5xx, 429) on the way.
  static constexpr int maxPartAttempts = 3;

  /// `identifier` is the draft link's identifier as decimal text.
  MultipartUploader(WebConnection connection, std::filesystem::path fileURL, std::string identifier,
                    SharedLinkUploadService service);

  /// Sends the file; throws on failure or cancellation.
  PostedItem upload(const std::shared_ptr<foundation::Progress>& progress);
  void cancel();
  bool isCancelled() const { return cancelled_.load(); }

  const std::filesystem::path& fileURL() const { return fileURL_; }
  const std::string& identifier() const { return identifier_; }

 private:
  std::string sendPart(const std::string& url, const std::string& bytes,
                       const std::shared_ptr<foundation::Progress>& progress);
  std::string sendPartWithRetries(const std::string& key, uint64_t number, const std::string& bytes,
                                  const std::shared_ptr<foundation::Progress>& progress);
  void checkCancellation() const;

  WebConnection connection_;
  std::filesystem::path fileURL_;
  std::string identifier_;
  SharedLinkUploadService service_;
  AppLog logger_{"MultipartUploader"};
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::shared_ptr<foundation::URLSessionTask> currentTask_;  // guarded by mutex_
};

}  // namespace orvane
