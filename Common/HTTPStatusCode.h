#pragma once
// The HTTP statuses the service and object storage are known to answer with.
//
// Exactly 66 statuses have a case; `statusCode(int)` gives none for any other
// number, which callers treat as an unexpected answer (WebConnectionError).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace foundation {
class HTTPURLResponse;
}

namespace orvane {

enum class HTTPStatusCode : int {
  continue_ = 100, switchingProtocols = 101, processing = 102,
  ok = 200, created = 201, accepted = 202, nonAuthoritativeInformation = 203, noContent = 204,
  resetContent = 205, partialContent = 206, multiStatus = 207, alreadyReported = 208, imUsed = 226,
  multipleChoices = 300, movedPermanently = 301, found = 302, seeOther = 303, notModified = 304,
  useProxy = 305, switchProxy = 306, temporaryRedirect = 307, permanentRedirect = 308,
  badRequest = 400, unauthorized = 401, paymentRequired = 402, forbidden = 403, notFound = 404,
  methodNotAllowed = 405, notAcceptable = 406, proxyAuthenticationRequired = 407,
  requestTimeout = 408, conflict = 409, gone = 410, lengthRequired = 411,
  preconditionFailed = 412, payloadTooLarge = 413, uriTooLong = 414, unsupportedMediaType = 415,
  rangeNotSatisfiable = 416, expectationFailed = 417, imATeapot = 418, misdirectedRequest = 421,
  unprocessableEntity = 422, locked = 423, failedDependency = 424, upgradeRequired = 426,
  preconditionRequired = 428, tooManyRequests = 429, requestHeaderFieldsTooLarge = 431,
  noResponse = 444, unavailableForLegalReasons = 451, sslCertificateError = 495,
  sslCertificateRequired = 496, httpRequestSentToHTTPSPort = 497, clientClosedRequest = 499,
  internalServerError = 500, notImplemented = 501, badGateway = 502, serviceUnavailable = 503,
  gatewayTimeout = 504, httpVersionNotSupported = 505, variantAlsoNegotiates = 506,
  insufficientStorage = 507, loopDetected = 508, notExtended = 510,
  networkAuthenticationRequired = 511,
};

/// The class of a status, by its first digit.
enum class HTTPResponseType { informational, success, redirection, clientError, serverError };

/// Every status that has a case, ascending.
extern const std::array<HTTPStatusCode, 66> allHTTPStatusCodes;

/// The case for a numeric status, or none when the number has no case.
std::optional<HTTPStatusCode> statusCode(int numeric);

inline int numericValue(HTTPStatusCode code) { return static_cast<int>(code); }

HTTPResponseType responseType(HTTPStatusCode code);

/// A response's status as a case; none when its number has no case.
std::optional<HTTPStatusCode> status(const foundation::HTTPURLResponse& response);

/// The reason phrase ("Not Found"), for descriptions and logs.
std::string_view reasonPhrase(HTTPStatusCode code);

}  // namespace orvane
