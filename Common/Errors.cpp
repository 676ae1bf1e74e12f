// Descriptions and domain/code forms of Common's errors.
#include <array>
#include <utility>

#include "Common/CommonError.h"
#include "Common/OrvaneBackendError.h"
#include "Common/OrvaneError.h"
#include "Common/WebConnectionError.h"
#include "Common/ZurizivoError.h"

namespace orvane {
namespace {

// Adds the detail in parentheses after the sentence's full stop, as in "The data could not be
// encoded. (detail)". An empty detail leaves the sentence alone, so callers need not test for it.
std::string withDetail(std::string sentence, const std::string& detail) {
  if (detail.empty()) return sentence;
  return sentence + " (" + detail + ")";
}

// Gives the number and its phrase, such as "404 (Not Found)"; a code that has no row in the status
// table gets the phrase "Unknown".
std::string statusText(HTTPStatusCode status) {
  return std::to_string(numericValue(status)) + " (" + std::string(reasonPhrase(status)) + ")";
}

std::string commonMessage(CommonError::Kind kind, const std::string& detail) {
  switch (kind) {
    case CommonError::Kind::encodingFailed: return withDetail("The data could not be encoded.", detail);
    case CommonError::Kind::decodingFailed: return withDetail("The stored data could not be read.", detail);
    case CommonError::Kind::keychainFailure: return withDetail("The keychain could not be used.", detail);
    case CommonError::Kind::unavailable: return withDetail("The operation couldn't be completed. (Common.CommonError error 4.)", detail);
  }
  return "Common failed.";
}

// The meaning of `detail` depends on the kind: the host that was looked up, the reason a read
// failed, or the name of the absent setting. It is placed inside the sentence without
// `withDetail`, so an empty one leaves a visible gap.
std::string backendMessage(OrvaneBackendError::Kind kind, const std::string& detail) {
  switch (kind) {
    case OrvaneBackendError::Kind::noMatchingBackend:
      return "The service host \"" + detail + "\" is not one of the known environments.";
    case OrvaneBackendError::Kind::settingsUnreadable:
      return "The backends settings could not be read: " + detail + ".";
    case OrvaneBackendError::Kind::settingMissing:
      return "The backends settings lack the setting \"" + detail + "\".";
  }
  return "The service environment could not be chosen.";
}

std::string connectionMessage(WebConnectionError::Kind kind, const std::string& detail,
                              std::optional<int> status) {
  switch (kind) {
    case WebConnectionError::Kind::unsupportedStatus:
      return "The service answered with an unexpected status " + std::to_string(status.value_or(0)) + ".";
    case WebConnectionError::Kind::undecodableAnswer:
      return withDetail("The service's answer could not be read.", detail);
    case WebConnectionError::Kind::invalidURL: return withDetail("The request address is not valid.", detail);
    case WebConnectionError::Kind::insecureTransport:
      return "Plain http is allowed only to a loopback address of the local development service.";
    case WebConnectionError::Kind::notSignedIn: return "There is no stored credential; sign in first.";
    case WebConnectionError::Kind::invalidDeviceIdentity:
      return "The device identity holds characters that cannot be sent; register this device again.";
  }
  return "The request failed.";
}

// Pairs each case with its wire code and is searched in both directions, so case and code must
// each be unique. A new case needs a row here and a larger array size; without a row `wireCode`
// would answer "unknown" for it and `caseForWireCode` would not find it.
constexpr std::array<std::pair<OrvaneError::Case, std::string_view>, 17> kCases{{
    {OrvaneError::Case::httpStatus, "httpStatus"},
    {OrvaneError::Case::authenticationRejected, "authenticationRejected"},
    {OrvaneError::Case::credentialsIncorrect, "credentialsIncorrect"},
    {OrvaneError::Case::teamAccountRequired, "teamAccountRequired"},
    {OrvaneError::Case::invalidOnetimeToken, "invalidOnetimeToken"},
    {OrvaneError::Case::requireOnetimeTokenByHOTP, "requireOnetimeTokenByHOTP"},
    {OrvaneError::Case::requireOnetimeToken, "requireOnetimeToken"},
    {OrvaneError::Case::twoFactorSetupRequired, "twoFactorSetupRequired"},
    {OrvaneError::Case::deviceDigestWrong, "deviceDigestWrong"},
    {OrvaneError::Case::deviceUUIDWrong, "deviceUUIDWrong"},
    {OrvaneError::Case::deviceRestrictionActive, "deviceRestrictionActive"},
    {OrvaneError::Case::deviceNotRequested, "deviceNotRequested"},
    {OrvaneError::Case::notSetDeviceRestriction, "notSetDeviceRestriction"},
    {OrvaneError::Case::deviceNotRegistered, "deviceNotRegistered"},
    {OrvaneError::Case::deviceRegistrationConflict, "deviceRegistrationConflict"},
    {OrvaneError::Case::deviceAwaitingApproval, "deviceAwaitingApproval"},
    {OrvaneError::Case::unknown, "unknown"},
}};

// `status` must be set when the case is httpStatus, because it is dereferenced without a test. The
// two OrvaneError constructors see to that: one passes a status along with that case, the other
// turns the case into unknown.
std::string orvaneMessage(OrvaneError::Case c, std::optional<HTTPStatusCode> status) {
  using C = OrvaneError::Case;
  switch (c) {
    case C::httpStatus: return "The service answered with status " + statusText(*status) + ".";
    case C::authenticationRejected: return "The sign-in was rejected.";
    case C::credentialsIncorrect: return "The account name or password is incorrect.";
    case C::teamAccountRequired: return "A team account is required to sign in.";
    case C::invalidOnetimeToken: return "The one-time token is not valid.";
    case C::requireOnetimeTokenByHOTP: return "A one-time token is required; one has been sent to you.";
    case C::requireOnetimeToken: return "A one-time token is required.";
    case C::twoFactorSetupRequired: return "Two-step verification must be set up before signing in.";
    case C::deviceDigestWrong: return "The identity of this device was not accepted.";
    case C::deviceUUIDWrong: return "The identifier of this device was not accepted.";
    case C::deviceRestrictionActive: return "The team account restricts the devices that may sign in.";
    case C::deviceNotRequested: return "Approval has not been requested for this device.";
    case C::notSetDeviceRestriction: return "The team account does not restrict devices.";
    case C::deviceNotRegistered: return "This device is not registered.";
    case C::deviceRegistrationConflict: return "Another registration exists for this device.";
    case C::deviceAwaitingApproval: return "This device is waiting for an administrator's approval.";
    case C::unknown: return "The service reported an unknown error.";
  }
  return "The service reported an error.";
}

// As with `orvaneMessage`, httpStatus needs a status. The factory functions below choose the
// arguments for each kind, and the one for httpStatus passes its status.
std::string zurizivoMessage(ZurizivoError::Kind kind, std::optional<HTTPStatusCode> status,
                            const std::string& detail) {
  switch (kind) {
    case ZurizivoError::Kind::httpStatus:
      return "The object storage answered with status " + statusText(*status) + ".";
    case ZurizivoError::Kind::missingETag: return "The object storage answered without an ETag.";
    case ZurizivoError::Kind::invalidURL: return "The presigned address is not a valid URL.";
    case ZurizivoError::Kind::localFailure: return withDetail("The part transfer failed.", detail);
  }
  return "The transfer failed.";
}

}  // namespace

// The detail lives on only inside the description; the kind is what callers can branch on.
CommonError::CommonError(Kind kind, std::string detail)
    : LocalizedError(commonMessage(kind, detail)), kind_(kind) {}

// The base class is initialised before the members, so the message has read `detail` by the time
// it is moved into detail_.
OrvaneBackendError::OrvaneBackendError(Kind kind, std::string detail)
    : LocalizedError(backendMessage(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

// noMatchingBackend comes from the host the user gave; the other kinds concern the settings file,
// so they share the second hint.
std::optional<std::string> OrvaneBackendError::recoverySuggestion() const {
  if (kind_ == Kind::noMatchingBackend) return "Check the service host you signed in with.";
  return "Check the backends settings file ($XDG_CONFIG_HOME/Orvane/backends.json or ORVANE_BACKENDS_FILE).";
}

// The status goes into the sentence for unsupportedStatus alone, but is kept as a number for every
// kind.
WebConnectionError::WebConnectionError(Kind kind, std::string detail, std::optional<int> statusCode)
    : LocalizedError(connectionMessage(kind, detail, statusCode)), kind_(kind), statusCode_(statusCode) {}

// Takes a finished message, unlike the constructors above, and does not check that kind, status
// and message agree. The factories below keep the three in step.
ZurizivoError::ZurizivoError(Kind kind, std::optional<HTTPStatusCode> status, std::string message)
    : LocalizedError(std::move(message)), kind_(kind), status_(status) {}

ZurizivoError ZurizivoError::httpStatus(HTTPStatusCode status) {
  return ZurizivoError(Kind::httpStatus, status, zurizivoMessage(Kind::httpStatus, status, {}));
}
ZurizivoError ZurizivoError::missingETag() {
  return ZurizivoError(Kind::missingETag, std::nullopt, zurizivoMessage(Kind::missingETag, std::nullopt, {}));
}
ZurizivoError ZurizivoError::invalidURL() {
  return ZurizivoError(Kind::invalidURL, std::nullopt, zurizivoMessage(Kind::invalidURL, std::nullopt, {}));
}
// `detail` becomes part of the description, in parentheses, and may be empty.
ZurizivoError ZurizivoError::localFailure(std::string detail) {
  return ZurizivoError(Kind::localFailure, std::nullopt,
                       zurizivoMessage(Kind::localFailure, std::nullopt, detail));
}

// Flattens the typed error into a domain, a code and an info map. The HTTP status goes in as a
// 64-bit integer under its own key, so a reader of the plain error need not parse the text; the
// key is absent when there was no status.
foundation::Error ZurizivoError::toError() const {
  auto info = foundation::localizedUserInfo(localizedDescription());
  if (status_) info[std::string(httpStatusCodeKey)] = static_cast<int64_t>(numericValue(*status_));
  return foundation::Error(errorDomain, code(), std::move(info));
}

// For an answer known by its HTTP status. The body is kept beside it but does not change the
// description.
OrvaneError::OrvaneError(HTTPStatusCode status, std::optional<WebServiceError> body)
    : LocalizedError(orvaneMessage(Case::httpStatus, status)),
      case_(Case::httpStatus),
      status_(status),
      body_(std::move(body)) {}

// httpStatus makes no sense without a status, so it is replaced by unknown. The test appears twice
// because the base class needs the result before case_ exists; both must stay the same, or
// description and case would disagree.
OrvaneError::OrvaneError(Case errorCase, std::optional<WebServiceError> body)
    : LocalizedError(orvaneMessage(errorCase == Case::httpStatus ? Case::unknown : errorCase, std::nullopt)),
      case_(errorCase == Case::httpStatus ? Case::unknown : errorCase),
      body_(std::move(body)) {}

// The view points at a string literal, so it stays valid for the life of the process.
std::string_view OrvaneError::wireCode(Case errorCase) {
  for (const auto& [c, name] : kCases)
    if (c == errorCase) return name;
  return "unknown";
}

// Matches the whole code, case included. "httpStatus" gives none, since that case needs a status a
// wire code cannot supply. "unknown" gives Case::unknown while an unlisted code gives none, so a
// caller can tell the two apart.
std::optional<OrvaneError::Case> OrvaneError::caseForWireCode(std::string_view code) {
  for (const auto& [c, name] : kCases)
    if (name == code && c != Case::httpStatus) return c;
  return std::nullopt;
}

// Carries the description and, when there is one, the status; the service's body is not copied
// into the plain error.
foundation::Error OrvaneError::toError() const {
  auto info = foundation::localizedUserInfo(localizedDescription());
  if (status_) info[std::string(httpStatusCodeKey)] = static_cast<int64_t>(numericValue(*status_));
  return foundation::Error(errorDomain, code(), std::move(info));
}

}  // namespace orvane
