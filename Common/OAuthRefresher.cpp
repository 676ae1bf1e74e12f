#include "Common/OAuthRefresher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>

#include <optional>

#include "Common/AppLog.h"
#include "Common/OAuthManager.h"
#include "Common/OrvaneSecretsStorage.h"
#include "Common/SharedContainerDefaults.h"
#include "Common/WebConnection.h"
#include "Common/WebConnectionError.h"
#include "Common/WebService/AccountParameters.h"
#include "Platform/Foundation/DistributedNotificationCenter.h"
#include "Platform/Foundation/Task.h"

namespace orvane {
namespace {

void postCredentialDidUpdate();

// Serialises refreshes across the processes of the app group (host and
// extension refresh at start, often at once): with refresh tokens that the
// service replaces on use, two concurrent refreshes of one token would
// leave one process with a refused token. Held for the whole refresh;
// released when the file is closed, also if the process dies.
class CrossProcessRefreshLock {
 public:
  CrossProcessRefreshLock() {
    try {
      const auto dir = foundation::UserDefaults::containerDirectory(appGroupIdentifier);
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      fd_ = ::open((dir / ".oauth-refresh.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    } catch (const std::exception&) {
      fd_ = -1;  // no data folder: refresh unguarded rather than not at all
    }
  }
  ~CrossProcessRefreshLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  CrossProcessRefreshLock(const CrossProcessRefreshLock&) = delete;
  CrossProcessRefreshLock& operator=(const CrossProcessRefreshLock&) = delete;

 private:
  int fd_ = -1;
};

Credential refreshNow(const OrvaneBackend& backend) {
  const AppLog logger("OAuthRefresher");
  const auto used = OAuthManager::shared().credential();
  CrossProcessRefreshLock crossProcess;
  // Another process may have refreshed since this one read the keychain.
  OAuthManager::shared().reloadCredential();
  const auto current = OAuthManager::shared().credential();
  if (!current) throw WebConnectionError(WebConnectionError::Kind::notSignedIn);
  if (used && current->refreshToken != used->refreshToken &&
      !current->isExpired(std::chrono::system_clock::now())) {
    // Someone else refreshed meanwhile: their credential is the new one.
    logger.info("Credential already refreshed by another process (expiration: " +
                ISO8601String(current->expiration) + ")");
    return *current;
  }
  const auto body =
      WebService::RefreshCredentialParameter::dataForRefresh(backend.clientID(), backend.clientSecret(),
                                                             current->refreshToken);
  // No retry: a refresh token the service rotated on a lost answer would
  // only be refused on a resend.
  const WebConnection connection(backend, false);
  const auto fresh = connection.makeAPICall(WebService::RefreshCredentialParameter(), body, false);
  OrvaneSecretsStorage::shared().saveCredential(OrvaneOAuthCredential(fresh));
  OAuthManager::shared().setCredential(fresh);
  logger.info("Credential refreshed (expiration: " + ISO8601String(fresh.expiration) + ")");
  postCredentialDidUpdate();
  return fresh;
}

void postCredentialDidUpdate() {
  // Other processes reload their credential when this arrives; a bus that
  // cannot be reached costs them only that reload, not this refresh.
  try {
    foundation::DistributedNotificationCenter::defaultCenter()->post(
        foundation::Notification{OrvaneOAuthCredentialDidUpdate, std::nullopt, nullptr});
  } catch (const std::exception& e) {
    AppLog("OAuthRefresher").error(std::string("Failed to post OrvaneOAuthCredentialDidUpdate: ") + e.what());
  }
}

}  // namespace

struct OAuthRefresher::Flight {
  std::mutex mutex;
  std::condition_variable_any done;
  bool finished = false;
  std::optional<Credential> credential;
  std::exception_ptr error;
};

OAuthRefresher& OAuthRefresher::shared() {
  static OAuthRefresher* refresher = new OAuthRefresher;
  return *refresher;
}

Credential OAuthRefresher::refreshCredential(const OrvaneBackend& backend) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(mutex_);
    if (!inFlight_) {
      auto started = std::make_shared<Flight>();
      inFlight_ = started;
      // The refresh runs on a task of its own, so that no caller's
      // cancellation reaches it: once sent, the service may already have
      // replaced the tokens, and a refresh given up then would leave the
      // keychain holding tokens the service no longer accepts.
      foundation::Task([this, started, backend] {
        std::optional<Credential> credential;
        std::exception_ptr error;
        try {
          credential = refreshNow(backend);
        } catch (...) {
          error = std::current_exception();
        }
        {
          std::lock_guard lock(mutex_);
          inFlight_.reset();
        }
        {
          std::lock_guard lock(started->mutex);
          started->credential = credential;
          started->error = error;
          started->finished = true;
        }
        started->done.notify_all();
      });
    }
    flight = inFlight_;
  }
  // Every caller, the one that started the refresh too, only waits: its own
  // cancellation ends its wait, as it would end its request.
  std::unique_lock lock(flight->mutex);
  if (!flight->done.wait(lock, foundation::Task::currentStopToken(), [&] { return flight->finished; }))
    throw foundation::Error(foundation::NSURLErrorDomain, foundation::NSURLErrorCancelled);
  if (flight->error) std::rethrow_exception(flight->error);
  return *flight->credential;
}

}  // namespace orvane
