/*
 * Sends a local file to object storage in numbered parts and ties them to a draft link through API
 * calls. `upload` drives the sequence: the create call returns the key that the later calls
 * repeat, each part is PUT to an address requested just before, and the ETags go into the
 * completing call in part order. The control calls pass through `WebConnection::makeAPICall`,
 * while the part bytes go directly to the connection's session. A cancelling thread shares only
 * `cancelled_` and the mutex-guarded `currentTask_` with the uploading one.
 */
#include "Common/SharedLinkUpload.h"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <fstream>
#include <optional>

#include "Common/HTTPStatusCode.h"
#include "Common/WebService/SharedLinkParameters.h"
#include "Common/ZurizivoError.h"
#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Digest.h"
#include "Platform/Foundation/Subscription.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/URLRequest.h"

namespace orvane {

MultiPartUpload SharedLinkUploadService::createUpload(const std::string& draftID, const std::string& name,
                                                      int64_t size) const {
  // Not resent by the connection: a create whose answer was lost may already have opened an
  // upload, and its key would be unknown here.
  return connection_.makeAPICall(WebService::CreateSharedLinkUploadParameter(draftID),
                                 WebService::CreateSharedLinkUploadParameter::bodyData(name, size), false);
}

std::string SharedLinkUploadService::partURL(const std::string& draftID, const std::string& key,
                                             uint64_t partNumber) const {
  // The one call here that lets the connection retry. Those retries run inside a single attempt of
  // `sendPartWithRetries` and do not count towards `maxPartAttempts`.
  return connection_.makeAPICall(WebService::SharedLinkPartURLParameter(draftID, key, partNumber), std::nullopt, true)
      .url;
}

PostedItem SharedLinkUploadService::completeUpload(const std::string& draftID, const std::string& key,
                                                   const std::vector<std::string>& eTags) const {
  return connection_.makeAPICall(WebService::CompleteSharedLinkUploadParameter(draftID),
                                 WebService::CompleteSharedLinkUploadParameter::bodyData(key, eTags), false);
}

void SharedLinkUploadService::abortUpload(const std::string& draftID, const std::string& key) const {
  connection_.makeAPICall(WebService::AbortSharedLinkUploadParameter(draftID, key), std::nullopt, false);
}

MultipartUploader::MultipartUploader(WebConnection connection, std::filesystem::path fileURL, std::string identifier,
                                     SharedLinkUploadService service)
    : connection_(std::move(connection)),
      fileURL_(std::move(fileURL)),
      identifier_(std::move(identifier)),
      service_(std::move(service)) {}

void MultipartUploader::checkCancellation() const {
  if (cancelled_.load()) throw foundation::CancellationError();
}

void MultipartUploader::cancel() {
  // The flag is set before the task is read, while `sendPart` stores the task before it reads the
  // flag. Whichever thread comes first, at least one of them sees the other's write and cancels
  // the task.
  cancelled_ = true;
  std::shared_ptr<foundation::URLSessionTask> task;
  {
    std::lock_guard lock(mutex_);
    task = currentTask_;
  }
  // Cancelled outside the lock, on a reference of its own, so `sendPart` can clear `currentTask_`
  // meanwhile without destroying the task.
  if (task) task->cancel();
}

std::string MultipartUploader::sendPart(const std::string& url, const std::string& bytes,
                                        const std::shared_ptr<foundation::Progress>& progress) {
  auto address = foundation::URL::parse(url);
  if (!address) throw ZurizivoError::invalidURL();
  foundation::URLRequest request(*address, 60.0);
  request.setHTTPMethod("PUT");
  request.setValue("application/octet-stream", "Content-Type");
  request.setValue(foundation::base64EncodedString(foundation::MD5::hash(std::string_view(bytes))), "Content-MD5");
  request.setHTTPBody(std::string_view(bytes));

  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<foundation::HTTPURLResponse> response;
    std::optional<foundation::Error> error;
  };
  // Shared with the completion handler because the waiting thread may see `finished` and return
  // before the handler reaches `notify_all`; a local on this stack would be gone by then.
  auto outcome = std::make_shared<Outcome>();
  auto task = connection_.session().dataTask(
      request, [outcome](std::vector<std::uint8_t>, std::optional<foundation::HTTPURLResponse> response,
                         std::optional<foundation::Error> error) {
        {
          std::lock_guard lock(outcome->mutex);
          outcome->response = std::move(response);
          outcome->error = std::move(error);
          outcome->finished = true;
        }
        outcome->done.notify_all();
      });
  // The part's bytes sent, as they go (the task's own progress is not made
  // a child: a failed attempt must not keep counting).
  std::optional<foundation::Subscription> sending;
  if (progress) {
    const auto size = static_cast<double>(bytes.size());
    // Turns the fraction into bytes: 0.25 of a full 8 MiB part sets 2097152.
    sending.emplace(task->progress()->observeFractionCompleted(
        [progress, size](double fraction) { progress->setCompletedUnitCount(static_cast<int64_t>(fraction * size)); }));
  }
  {
    std::lock_guard lock(mutex_);
    currentTask_ = task;
  }
  task->resume();
  // A cancel that came before the task was stored has not reached it.
  if (cancelled_.load()) task->cancel();
  {
    std::unique_lock lock(outcome->mutex);
    // The predicate covers an answer that arrives before the wait begins. The wait has no limit of
    // its own, so it ends only when the completion handler runs, also after a cancel.
    outcome->done.wait(lock, [&] { return outcome->finished; });
  }
  {
    std::lock_guard lock(mutex_);
    currentTask_.reset();
  }
  // The observation ends before the caller sets the part's final count, which a later fraction
  // would overwrite.
  sending.reset();
  std::lock_guard lock(outcome->mutex);
  if (outcome->error) throw *outcome->error;
  if (!outcome->response) throw ZurizivoError::localFailure("The object storage gave no HTTP answer.");
  const auto code = status(*outcome->response);
  // A status without an enum value is reported as 500, which `isTransient` then counts as worth
  // another attempt.
  if (!code || responseType(*code) != HTTPResponseType::success)
    throw ZurizivoError::httpStatus(code.value_or(HTTPStatusCode::internalServerError));
  for (const auto& [name, value] : outcome->response->allHeaderFields()) {
    if (!foundation::HTTPHeaderFields::namesEqual(name, "ETag")) continue;
    // Strips one pair of quotes: "abc" in quotes becomes abc, while a weak tag starting with W/ is
    // returned unchanged. The length check keeps a lone quote from passing as both ends, which
    // would make `size() - 2` wrap around.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
    return value;
  }
  throw ZurizivoError::missingETag();
}

namespace {

// A failure another attempt may get past: the transport, or the storage
// busy or failing (5xx, 429); not a cancel or a refusal.
bool isTransient(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const foundation::CancellationError&) {
    return false;
  } catch (const ZurizivoError& e) {
    if (e.kind() != ZurizivoError::Kind::httpStatus || !e.status()) return false;
    return responseType(*e.status()) == HTTPResponseType::serverError ||
           *e.status() == HTTPStatusCode::tooManyRequests;
  } catch (const foundation::Error& e) {
    return e.domain() == "NSURLErrorDomain" && e.code() != -999;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Asks for a new address on each attempt, so a resend never depends on the one handed out for the
// failed attempt.
std::string MultipartUploader::sendPartWithRetries(const std::string& key, uint64_t number, const std::string& bytes,
                                                   const std::shared_ptr<foundation::Progress>& progress) {
  for (int attempt = 1;; ++attempt) {
    checkCancellation();
    // Each attempt counts the part's bytes anew; a failed one counts none.
    auto partProgress = foundation::Progress::create(static_cast<int64_t>(bytes.size()));
    if (progress) progress->addChild(partProgress, static_cast<int64_t>(bytes.size()));
    try {
      const std::string url = service_.partURL(identifier_, key, number);
      checkCancellation();
      std::string eTag = sendPart(url, bytes, partProgress);
      // Sets the full size explicitly, since the observed fractions are truncated to whole bytes
      // and need not have reached the end.
      partProgress->setCompletedUnitCount(static_cast<int64_t>(bytes.size()));
      return eTag;
    } catch (...) {
      partProgress->setCompletedUnitCount(0);
      if (attempt >= maxPartAttempts || cancelled_.load() || !isTransient(std::current_exception())) throw;
      logger_.error("A part failed, sending it again (attempt " + std::to_string(attempt + 1) + ")");
    }
    // Waits 200 ms after the first failure and 400 ms after the second; the third is thrown. A
    // cancel does not cut the sleep short but is noticed at the top of the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
  }
}

PostedItem MultipartUploader::upload(const std::shared_ptr<foundation::Progress>& progress) {
  checkCancellation();
  std::ifstream file(fileURL_, std::ios::binary);
  std::error_code ec;
  const auto size = std::filesystem::file_size(fileURL_, ec);
  // Checked before the create call, so an unreadable file opens no upload on the service.
  if (!file || ec) throw ZurizivoError::localFailure("The file cannot be read.");
  const std::string name = fileURL_.filename().string();
  // Stays outside the `try`: if this call throws, there is no key to abort with.
  const MultiPartUpload created = service_.createUpload(identifier_, name, static_cast<int64_t>(size));
  try {
    std::vector<std::string> eTags;
    std::string part;
    uint64_t sent = 0;
    // A file of 20 MiB goes out as parts 1, 2 and 3 of 8, 8 and 4 MiB. An empty file skips the
    // loop and is completed with an empty ETag list.
    for (uint64_t number = 1; sent < size; ++number) {
      checkCancellation();
      part.resize(static_cast<size_t>(std::min<uint64_t>(partSize, size - sent)));
      file.read(part.data(), static_cast<std::streamsize>(part.size()));
      if (static_cast<size_t>(file.gcount()) != part.size())
        throw ZurizivoError::localFailure("The file changed while it was read.");
      eTags.push_back(sendPartWithRetries(created.key, number, part, progress));
      sent += part.size();
    }
    // The last point where a cancel takes effect; the completing call is not stored in
    // `currentTask_`.
    checkCancellation();
    PostedItem posted = service_.completeUpload(identifier_, created.key, eTags);
    logger_.info("Uploaded a file into the draft link " + identifier_);
    return posted;
  } catch (...) {
    try {
      // A failing abort is only logged, so that the `throw` below still passes on the error that
      // ended the upload.
      service_.abortUpload(identifier_, created.key);
    } catch (const std::exception& error) {
      logger_.error(std::string("Abort of an upload failed: ") + error.what());
    }
    throw;
  }
}

}  // namespace orvane
