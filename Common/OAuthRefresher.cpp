#include "Common/OAuthRefresher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <thread>

#include "Common/AppLog.h"
#include "Common/OAuthManager.h"
#include "Common/SharedContainerDefaults.h"
#include "Common/WebConnection.h"
#include "Common/WebConnectionError.h"
#include "Common/WebService/AccountParameters.h"
#include "Platform/Foundation/DistributedNotificationCenter.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/URLRequest.h"

namespace orvane {
namespace {

void postCredentialDidUpdate();

// Serialises refreshes across the processes of the app group (host and
// extension refresh at start, often at once): with refresh tokens that the
// service replaces on use, two concurrent refreshes of one token would
// leave one process with a refused token. Held for the whole refresh;
// released when the file is closed, also if the process dies. Waiting for
// it is bounded like a request: a process that holds it longer is stuck,
// and this refresh then fails as timed out, having sent nothing.
class CrossProcessRefreshLock {
 public:
  CrossProcessRefreshLock() {
    try {
      const auto dir = foundation::UserDefaults::containerDirectory(appGroupIdentifier);
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      fd_ = ::open((dir / ".oauth-refresh.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } catch (const std::exception&) {
      fd_ = -1;  // no data folder: refresh unguarded rather than not at all
    }
    if (fd_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(foundation::URLRequest::defaultTimeoutInterval);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return;  // no lock to be had: unguarded
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(fd_);
        fd_ = -1;
        throw foundation::Error(foundation::NSURLErrorDomain, foundation::NSURLErrorTimedOut);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  // A credential goes back only to the host that issued it.
  if (!current || (current->host && *current->host != backend.domain()))
    throw WebConnectionError(WebConnectionError::Kind::notSignedIn);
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
  // The service has given up the old tokens: the new ones are taken before
  // they are stored, so a failed keychain write does not lose them.
  const bool stored = OAuthManager::shared().takeCredential(fresh);
  logger.info("Credential refreshed (expiration: " + ISO8601String(fresh.expiration) + ")");
  if (stored) postCredentialDidUpdate();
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
        idle_.notify_all();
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

void OAuthRefresher::waitForRefreshInFlight() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return !inFlight_; });
}

}  // namespace orvane
