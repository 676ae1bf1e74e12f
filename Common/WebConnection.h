#pragma once
// The client of the web API: sends a request parameter (Common/API.md) to
// one backend and decodes its answer.
//
// A call:
//   1. builds the request: the backend's base address, the parameter's
//      method, path and query, the JSON body when given, the bearer token
//      for authorised routes and the device identity headers;
//   2. sends it on the connection's URL session (TLS verified; plain http
//      only to a loopback local backend);
//   3. on 401 of an authorised route, when the connection refreshes OAuth,
//      refreshes the credential once through OAuthRefresher and sends once
//      more; a failed refresh is the call's error;
//   4. where `shouldRetry` is true, sends again after a transport error, a
//      5xx or a 429, up to `RetryPolicy::maxAttempts` sends in all, waiting
//      `initialDelay`, then `multiplier` times longer each time;
//   5. decodes a 2xx answer as the parameter's `ReturnType` (a `Credential`
//      gets the backend's domain as its `host`); any other
//      answer becomes `OrvaneError` (a named refusal, or the status case
//      with the service's error record), or `WebConnectionError`
//      (unsupportedStatus) for a status outside the 66 known ones.
// A credential is sent only to the host that issued it: an authorised call
// to another backend fails with `WebConnectionError` (notSignedIn) before
// anything is sent. The two token requests go out on a fresh connection,
// so the transport never sends one twice.
// Transport failures are thrown as the URL session's errors
// (NSURLErrorDomain); a call whose task is cancelled ends with
// NSURLErrorCancelled (-999) and is not retried.
//
// Logs name the route, method and path only: never a query, body, token or
// device digest.
//
// THREAD-SAFETY: a connection is immutable after construction and may be
// used from any number of threads at once. The device identity statics are
// guarded by a lock.
//
// EXAMPLE USAGE:
//   WebConnection connection(backend, true);
//   auto item = connection.makeAPICall(WebService::VQMItemParameter(id, {}), std::nullopt, true);

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Common/AppLog.h"
#include "Common/OrvaneBackend.h"
#include "Common/Records/Credential.h"
#include "Common/WebService/APIParameter.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/URLRequest.h"
#include "Platform/Foundation/URLSession.h"

namespace orvane {

/// The outcome handed to a completion: a value or the thrown error.
template <typename T>
struct APIResult {
  std::optional<T> value;
  std::exception_ptr error;
  /// The value, or the error rethrown.
  T get() const {
    if (error) std::rethrow_exception(error);
    return *value;
  }
};

class WebConnection {
 public:
  struct RetryPolicy {
    int maxAttempts = 4;  // sends in all, the first included
    std::chrono::milliseconds initialDelay{500};
    double multiplier = 2.0;
  };

  /// Uses the process's shared URL session.
  WebConnection(OrvaneBackend backend, bool shouldRefreshOAuth);
  WebConnection(OrvaneBackend backend, bool shouldRefreshOAuth, std::shared_ptr<foundation::URLSession> session);

  /// A copy that authorises with `credential` instead of the signed-in
  /// one and never refreshes (a sign-in checks a credential before it
  /// stores it).
  WebConnection withCredential(Credential credential) const;

  const OrvaneBackend& backend() const { return backend_; }
  bool shouldRefreshOAuth() const { return shouldRefreshOAuth_; }
  /// The session requests go through; downloads and part uploads use it too.
  foundation::URLSession& session() const { return *session_; }
  std::shared_ptr<foundation::URLSession> sessionPointer() const { return session_; }

  /// Sends the request and returns its decoded answer, or throws.
  template <APIParameter P>
  typename P::ReturnType makeAPICall(const P& parameter, const std::optional<Body>& body, bool shouldRetry) const {
    const std::string answer = send(parameter.route(), parameter.path(), parameter.queryItems(), body, shouldRetry);
    auto value = decode<typename P::ReturnType>(parameter.route(), answer);
    if constexpr (std::is_same_v<typename P::ReturnType, Credential>) value.host = backend_.domain();
    return value;
  }

  /// The same for a request chosen at run time: the answer as a std::any
  /// holding the parameter's `ReturnType`.
  std::any makeAPICall(const AnyAPIParameter& parameter, const std::optional<Body>& body, bool shouldRetry) const;

  /// The completion form: starts the call on a task of its own and returns
  /// its progress (1 unit) at once. Cancelling the progress cancels the
  /// call, which then completes with NSURLErrorCancelled. The completion
  /// runs once, on the call's thread.
  template <APIParameter P>
  std::shared_ptr<foundation::Progress> makeAPICall(
      const P& parameter, const std::optional<Body>& body, bool shouldRetry,
      std::function<void(APIResult<typename P::ReturnType>)> completion) const {
    using R = typename P::ReturnType;
    WebConnection copy = *this;
    return startCall([copy, parameter, body, shouldRetry, completion = std::move(completion)] {
      APIResult<R> result;
      try {
        result.value = copy.makeAPICall(parameter, body, shouldRetry);
      } catch (...) {
        result.error = std::current_exception();
      }
      completion(std::move(result));
    });
  }

  /// The authorised request for a parameter, not sent. Throws
  /// `WebConnectionError` (notSignedIn, invalidURL) when it cannot be made.
  template <APIParameter P>
  foundation::URLRequest urlRequest(const P& parameter, const std::optional<Body>& body) const {
    return makeRequest(parameter.route(), parameter.path(), parameter.queryItems(), body);
  }

  /// Whether `value` may be sent as a header value: no control characters
  /// (below U+0020, and DEL).
  static bool isSafeHeaderValue(std::string_view value);

  /// The device identity sent with every request; absent values are not
  /// sent, and a value with a control character fails the request
  /// (`WebConnectionError` invalidDeviceIdentity) before anything is sent.
  static std::optional<std::string> deviceDigest();
  static void setDeviceDigest(std::optional<std::string> digest);
  static std::optional<std::string> deviceUUID();
  static void setDeviceUUID(std::optional<std::string> uuid);

  /// The retry timing of every connection (tests shorten it).
  static RetryPolicy retryPolicy();
  static void setRetryPolicy(RetryPolicy policy);

  /// The process's shared session.
  static std::shared_ptr<foundation::URLSession> sharedSession();

 private:
  std::string send(const Route& route, const std::string& path, const QueryItems& query,
                   const std::optional<Body>& body, bool shouldRetry) const;
  foundation::URLRequest makeRequest(const Route& route, const std::string& path, const QueryItems& query,
                                     const std::optional<Body>& body) const;
  static std::shared_ptr<foundation::Progress> startCall(std::function<void()> call);
  [[noreturn]] static void throwUndecodable(const Route& route, const std::exception& error);

  template <typename R>
  static R decode(const Route& route, const std::string& answer) {
    try {
      return decodeAnswer<R>(answer);
    } catch (const nlohmann::json::exception& e) {
      throwUndecodable(route, e);
    }
  }

  OrvaneBackend backend_;
  bool shouldRefreshOAuth_;
  std::shared_ptr<foundation::URLSession> session_;
  std::optional<Credential> credential_;  // instead of the signed-in one
};

}  // namespace orvane
