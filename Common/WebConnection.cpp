/*
 * Builds API requests for a backend, sends them with bounded retries and decodes the answers.
 * `makeAPICall` hands a parameter's route, path and query to `send`, which has `makeRequest` build
 * a new request for each round and returns the body of a 2xx answer. Other answers end as
 * `OrvaneError` or `WebConnectionError`, after a credential refresh or retries where these apply.
 * The device digest, device UUID and retry policy are shared by the whole process behind one
 * mutex, while backend, session and an optional fixed credential are held per connection.
 */
#include "Common/WebConnection.h"

#include <mutex>

#include "Common/OAuthManager.h"
#include "Common/OAuthRefresher.h"
#include "Common/OrvaneError.h"
#include "Common/Records/WebServiceError.h"
#include "Common/WebConnectionError.h"
#include "Common/WebService/Routes.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Task.h"

namespace orvane {
namespace {

struct Statics {
  std::mutex mutex;
  std::optional<std::string> digest;
  std::optional<std::string> uuid;
  WebConnection::RetryPolicy policy;
};

Statics& statics() {
  // Never deleted, so threads still running at process exit do not find the mutex destroyed.
  static Statics* s = new Statics;
  return *s;
}

// Reads the service's error record if the body holds one. An empty body, text that is not JSON or
// a record that does not match gives none, and `send` then goes by the status alone.
std::optional<WebServiceError> serviceError(const std::string& body) {
  if (body.empty()) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return std::nullopt;
    return j.get<WebServiceError>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A cancelled transfer is excluded, since resending it would undo the cancel.
bool isRetryableTransportError(const foundation::Error& error) {
  return error.domain() == foundation::NSURLErrorDomain && error.code() != foundation::NSURLErrorCancelled;
}

// Waits before the next attempt; a cancelled task ends the call the way a
// cancelled transfer does.
void backOff(std::chrono::milliseconds delay) {
  try {
    foundation::Task::sleep(delay);
  } catch (const foundation::CancellationError&) {
    throw foundation::Error(foundation::NSURLErrorDomain, foundation::NSURLErrorCancelled);
  }
}

std::string requestName(const Route& route, const std::string& path) {
  return std::string(methodName(route.method)) + " " + path + " (" + std::string(route.name) + ")";
}

}  // namespace

WebConnection::WebConnection(OrvaneBackend backend, bool shouldRefreshOAuth)
    : WebConnection(std::move(backend), shouldRefreshOAuth, sharedSession()) {}

WebConnection::WebConnection(OrvaneBackend backend, bool shouldRefreshOAuth,
                             std::shared_ptr<foundation::URLSession> session)
    : backend_(std::move(backend)), shouldRefreshOAuth_(shouldRefreshOAuth), session_(std::move(session)) {}

WebConnection WebConnection::withCredential(Credential credential) const {
  // Refreshing is off because a refresh goes through the shared manager, while this copy keeps
  // sending its fixed credential: the resend would carry the same token again.
  WebConnection copy(backend_, false, session_);
  copy.credential_ = std::move(credential);
  return copy;
}

std::shared_ptr<foundation::URLSession> WebConnection::sharedSession() {
  static auto* session = new std::shared_ptr<foundation::URLSession>(std::make_shared<foundation::URLSession>());
  return *session;
}

bool WebConnection::isSafeHeaderValue(std::string_view value) {
  // The bytes are compared as unsigned. With a signed `char`, a UTF-8 byte such as 0xE3 would be
  // -29, fall below 0x20 and be refused as a control character.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::optional<std::string> WebConnection::deviceDigest() {
  // The static accessors return copies made under the lock, so a caller never holds a reference to
  // a value that another thread is replacing.
  std::lock_guard lock(statics().mutex);
  return statics().digest;
}
void WebConnection::setDeviceDigest(std::optional<std::string> digest) {
  std::lock_guard lock(statics().mutex);
  statics().digest = std::move(digest);
}
std::optional<std::string> WebConnection::deviceUUID() {
  std::lock_guard lock(statics().mutex);
  return statics().uuid;
}
void WebConnection::setDeviceUUID(std::optional<std::string> uuid) {
  std::lock_guard lock(statics().mutex);
  statics().uuid = std::move(uuid);
}
WebConnection::RetryPolicy WebConnection::retryPolicy() {
  std::lock_guard lock(statics().mutex);
  return statics().policy;
}
void WebConnection::setRetryPolicy(RetryPolicy policy) {
  std::lock_guard lock(statics().mutex);
  statics().policy = policy;
}

foundation::URLRequest WebConnection::makeRequest(const Route& route, const std::string& path, const QueryItems& query,
                                                  const std::optional<Body>& body) const {
  std::string address = backend_.baseURL() + path;
  if (const auto encoded = encodeQuery(query); !encoded.empty()) address += "?" + encoded;
  auto url = foundation::URL::parse(address);
  if (!url) throw WebConnectionError(WebConnectionError::Kind::invalidURL, std::string(route.name));
  const bool loopbackLocal = backend_.environment() == OrvaneBackend::Environment::local &&
                             isLoopbackDomain(backend_.domain());
  // Plain http needs both the local environment and a loopback domain. The check comes before the
  // bearer token is attached, so no request carrying one is built for another unencrypted address.
  if (url->scheme() != "https" && !(url->scheme() == "http" && loopbackLocal))
    throw WebConnectionError(WebConnectionError::Kind::insecureTransport);

  foundation::URLRequest request(*url);
  request.setHTTPMethod(methodName(route.method));
  request.setUsesFreshConnection(route.freshConnection);
  request.setValue("application/json", APIHeader::accept);
  if (body) {
    request.setValue("application/json", APIHeader::contentType);
    request.setHTTPBody(std::string_view(*body));
  }
  if (route.authorized) {
    // A credential set through `withCredential` takes precedence over the signed-in one. The host
    // is compared only when the credential names one.
    const auto credential = credential_ ? credential_ : OAuthManager::shared().credential();
    // Tokens go back only to the host that issued them.
    if (!credential || (credential->host && *credential->host != backend_.domain()))
      throw WebConnectionError(WebConnectionError::Kind::notSignedIn);
    request.setValue("Bearer " + credential->accessToken, APIHeader::authorization);
  }
  // A device value is sent only as one header line: a control character
  // could end the header and start another.
  for (const auto& [value, header] : {std::pair{deviceDigest(), APIHeader::deviceDigest},
                                      std::pair{deviceUUID(), APIHeader::deviceUUID}}) {
    // A missing device value just leaves its header out, whereas one with a control character
    // fails the whole request.
    if (!value) continue;
    if (!isSafeHeaderValue(*value)) throw WebConnectionError(WebConnectionError::Kind::invalidDeviceIdentity);
    request.setValue(*value, header);
  }
  return request;
}

// Repeats a request for three reasons: bounded retries with a growing wait, one resend with a
// newer credential and one after a refresh. The last two do not use up attempts, so with
// `maxAttempts` at 3 at most five requests go out, or three if `shouldRetry` is false.
std::string WebConnection::send(const Route& route, const std::string& path, const QueryItems& query,
                                const std::optional<Body>& body, bool shouldRetry) const {
  const AppLog logger("WebConnection");
  // Read once, so a policy changed meanwhile affects only later calls.
  const auto policy = retryPolicy();
  auto delay = policy.initialDelay;
  // Waits before the next of the bounded sends, each time longer.
  const auto waitBeforeRetry = [&](const std::string& cause, int attempt) {
    logger.notice("retrying " + requestName(route, path) + " after " + cause + " (attempt " +
                  std::to_string(attempt + 1) + ")");
    backOff(delay);
    // Truncated to whole milliseconds: starting at 500 ms with a multiplier of 1.5, the waits are
    // 500, 750 and 1125 ms.
    delay = std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(delay.count()) * policy.multiplier));
  };
  bool refreshed = false;
  bool resentWithNewer = false;
  for (int attempt = 1;; ++attempt) {
    // Built anew in each round, because `makeRequest` reads the current credential; a request kept
    // from before a refresh would repeat the old token.
    const auto request = makeRequest(route, path, query, body);
    logger.debug("➡️ " + requestName(route, path));
    std::optional<foundation::URLSession::DataResult> result;
    try {
      result.emplace(session_->data(request));
    } catch (const foundation::Error& error) {
      if (shouldRetry && isRetryableTransportError(error) && attempt < policy.maxAttempts) {
        waitBeforeRetry("code=" + std::to_string(error.code()), attempt);
        continue;
      }
      throw;
    }
    const int status = result->response.statusCode();
    std::string answer(result->data.begin(), result->data.end());
    if (status >= 200 && status < 300) return answer;

    const auto record = serviceError(answer);
    const auto named = record && record->code ? OrvaneError::caseForWireCode(*record->code) : std::nullopt;
    logger.debug("⬅️ status=" + std::to_string(status) + " " + requestName(route, path));
    // A 401 whose body names a known error case skips the refresh and reaches the caller as that
    // error.
    if (status == 401 && route.authorized && shouldRefreshOAuth_ && !refreshed && !named) {
      // Another call may have refreshed while this one was under way: its
      // credential is tried before the tokens are replaced once more.
      const auto current = OAuthManager::shared().credential();
      if (!resentWithNewer && current &&
          request.valueForHTTPHeaderField(APIHeader::authorization) != "Bearer " + current->accessToken) {
        resentWithNewer = true;
        logger.info("401: sending again with the credential refreshed meanwhile for " + requestName(route, path));
        // Offsets the loop's increment, so this resend leaves the retry count as it was.
        --attempt;
        continue;
      }
      refreshed = true;
      logger.info("401: refreshing the credential once for " + requestName(route, path));
      // If the refresh throws, its error ends the call. If the resend gets a 401 again,
      // `refreshed` blocks a second round and the answer is thrown below.
      OAuthRefresher::shared().refreshCredential(backend_);
      --attempt;  // the resend after a refresh is not a retry
      continue;
    }
    if (shouldRetry && (status >= 500 || status == 429) && attempt < policy.maxAttempts) {
      waitBeforeRetry("status=" + std::to_string(status), attempt);
      continue;
    }
    // The case named in the body wins over the plain status, as it says more. A status with
    // neither a named case nor an enum value is thrown with its raw number.
    if (named) throw OrvaneError(*named, record);
    const auto code = statusCode(status);
    if (!code) throw WebConnectionError(WebConnectionError::Kind::unsupportedStatus, {}, status);
    throw OrvaneError(*code, record);
  }
}

std::any WebConnection::makeAPICall(const AnyAPIParameter& parameter, const std::optional<Body>& body,
                                    bool shouldRetry) const {
  const std::string answer = send(parameter.route(), parameter.path(), parameter.queryItems(), body, shouldRetry);
  try {
    auto value = parameter.decode(answer);
    // Stamps a newly issued credential with its host, which `makeRequest` compares before sending
    // the token. For other answer types the pointer form of `any_cast` gives null instead of
    // throwing.
    if (auto* credential = std::any_cast<Credential>(&value)) credential->host = backend_.domain();
    return value;
  } catch (const nlohmann::json::exception& e) {
    throwUndecodable(parameter.route(), e);
  }
}

void WebConnection::throwUndecodable(const Route& route, const std::exception& error) {
  // A parse error's text quotes the answer (which may hold tokens): only the
  // record mismatches are described further.
  std::string detail = std::string(route.name) + " answer";
  if (dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
    detail += ": not JSON";
  } else {
    detail += ": ";
    detail += error.what();
  }
  throw WebConnectionError(WebConnectionError::Kind::undecodableAnswer, detail);
}

std::shared_ptr<foundation::Progress> WebConnection::startCall(std::function<void()> call) {
  auto progress = foundation::Progress::create(1);
  // The task holds the progress only weakly: the progress keeps the task through its cancellation
  // handler, and a strong reference back would form a cycle.
  std::weak_ptr<foundation::Progress> weak = progress;
  foundation::Task task([call = std::move(call), weak] {
    // If the call throws, the next line is skipped and the progress stays at 0 of 1.
    call();
    if (auto p = weak.lock()) p->setCompletedUnitCount(1);
  });
  progress->setCancellationHandler([task] { task.cancel(); });
  return progress;
}

}  // namespace orvane
