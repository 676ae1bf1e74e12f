#pragma once
// The service's refusals, as the web connection reports them.
//
// One case carries the HTTP status the service answered with
// (`Case::httpStatus`, with `status()` and the service's error record as
// `body()`); the other cases carry no status and stand for a refusal the
// service names in its error record's `code` (Common/API.md): the sign-in,
// two-step verification and device-approval refusals, and `unknown`.
//
// Domain "orvane.OrvaneError". Codes are append-only: 1 is the status case
// (user info `httpStatusCodeKey` holds the status), 2 onwards the cases
// without status in declaration order.

#include <optional>
#include <string>
#include <string_view>

#include "Common/HTTPStatusCode.h"
#include "Common/Records/WebServiceError.h"
#include "Platform/Foundation/Error.h"

namespace orvane {

/// User-info key of the HTTP status (an integer) in bridged errors.
inline constexpr std::string_view httpStatusCodeKey = "OrvaneHTTPStatusCode";

class OrvaneError final : public foundation::LocalizedError {
 public:
  enum class Case : int64_t {
    httpStatus = 1,
    authenticationRejected,
    credentialsIncorrect,
    teamAccountRequired,
    invalidOnetimeToken,
    requireOnetimeTokenByHOTP,
    requireOnetimeToken,
    twoFactorSetupRequired,
    deviceDigestWrong,
    deviceUUIDWrong,
    deviceRestrictionActive,
    deviceNotRequested,
    notSetDeviceRestriction,
    deviceNotRegistered,
    deviceRegistrationConflict,
    deviceAwaitingApproval,
    unknown,
  };
  static constexpr std::string_view errorDomain = "orvane.OrvaneError";

  /// The status case.
  OrvaneError(HTTPStatusCode status, std::optional<WebServiceError> body);
  /// A case without status (not `Case::httpStatus`); the record that named
  /// it, when there was one, is kept as `body()`.
  explicit OrvaneError(Case errorCase, std::optional<WebServiceError> body = std::nullopt);

  Case errorCase() const { return case_; }
  /// The status of the status case; none for every other case.
  std::optional<HTTPStatusCode> status() const { return status_; }
  const std::optional<WebServiceError>& body() const { return body_; }

  /// The wire code of a case ("teamAccountRequired"); "httpStatus" for the
  /// status case.
  static std::string_view wireCode(Case errorCase);
  /// The case a wire code names; none for unknown codes and "httpStatus".
  static std::optional<Case> caseForWireCode(std::string_view code);

  std::string domain() const override { return std::string(errorDomain); }
  int64_t code() const override { return static_cast<int64_t>(case_); }
  foundation::Error toError() const override;
  bool operator==(const OrvaneError& other) const {
    return case_ == other.case_ && status_ == other.status_ && body_ == other.body_;
  }

 private:
  Case case_;
  std::optional<HTTPStatusCode> status_;
  std::optional<WebServiceError> body_;
};

}  // namespace orvane
