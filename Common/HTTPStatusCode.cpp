/*
 * Maps numeric HTTP statuses to the HTTPStatusCode enum and to reason phrases through one constant
 * table. Number and phrase lookups go through `find`, a binary search of that table, and the
 * public list of codes is copied from it, so a row added there reaches all of them. `responseType`
 * works from the number alone and does not consult the table. Nothing here changes at run time, so
 * calls need no lock.
 */
#include "Common/HTTPStatusCode.h"

#include <algorithm>

#include "Platform/Foundation/HTTPURLResponse.h"

namespace orvane {
namespace {

struct StatusInfo {
  HTTPStatusCode code;
  std::string_view phrase;
};

using S = HTTPStatusCode;
// Rows must stay in ascending numeric order without duplicates, since `find` searches by halves; a
// row out of place could make it or its neighbours unfindable. The size 66 must equal the number
// of rows: a larger one would add zero codes at the end and break the order.
constexpr std::array<StatusInfo, 66> kStatuses{{
    {S::continue_, "Continue"}, {S::switchingProtocols, "Switching Protocols"},
    {S::processing, "Processing"}, {S::ok, "OK"}, {S::created, "Created"}, {S::accepted, "Accepted"},
    {S::nonAuthoritativeInformation, "Non-Authoritative Information"}, {S::noContent, "No Content"},
    {S::resetContent, "Reset Content"}, {S::partialContent, "Partial Content"},
    {S::multiStatus, "Multi-Status"}, {S::alreadyReported, "Already Reported"}, {S::imUsed, "IM Used"},
    {S::multipleChoices, "Multiple Choices"}, {S::movedPermanently, "Moved Permanently"},
    {S::found, "Found"}, {S::seeOther, "See Other"}, {S::notModified, "Not Modified"},
    {S::useProxy, "Use Proxy"}, {S::switchProxy, "Switch Proxy"},
    {S::temporaryRedirect, "Temporary Redirect"}, {S::permanentRedirect, "Permanent Redirect"},
    {S::badRequest, "Bad Request"}, {S::unauthorized, "Unauthorized"},
    {S::paymentRequired, "Payment Required"}, {S::forbidden, "Forbidden"}, {S::notFound, "Not Found"},
    {S::methodNotAllowed, "Method Not Allowed"}, {S::notAcceptable, "Not Acceptable"},
    {S::proxyAuthenticationRequired, "Proxy Authentication Required"},
    {S::requestTimeout, "Request Timeout"}, {S::conflict, "Conflict"}, {S::gone, "Gone"},
    {S::lengthRequired, "Length Required"}, {S::preconditionFailed, "Precondition Failed"},
    {S::payloadTooLarge, "Payload Too Large"}, {S::uriTooLong, "URI Too Long"},
    {S::unsupportedMediaType, "Unsupported Media Type"},
    {S::rangeNotSatisfiable, "Range Not Satisfiable"}, {S::expectationFailed, "Expectation Failed"},
    {S::imATeapot, "I'm a teapot"}, {S::misdirectedRequest, "Misdirected Request"},
    {S::unprocessableEntity, "Unprocessable Entity"}, {S::locked, "Locked"},
    {S::failedDependency, "Failed Dependency"}, {S::upgradeRequired, "Upgrade Required"},
    {S::preconditionRequired, "Precondition Required"}, {S::tooManyRequests, "Too Many Requests"},
    {S::requestHeaderFieldsTooLarge, "Request Header Fields Too Large"},
    {S::noResponse, "No Response"}, {S::unavailableForLegalReasons, "Unavailable For Legal Reasons"},
    {S::sslCertificateError, "SSL Certificate Error"},
    {S::sslCertificateRequired, "SSL Certificate Required"},
    {S::httpRequestSentToHTTPSPort, "HTTP Request Sent to HTTPS Port"},
    {S::clientClosedRequest, "Client Closed Request"},
    {S::internalServerError, "Internal Server Error"}, {S::notImplemented, "Not Implemented"},
    {S::badGateway, "Bad Gateway"}, {S::serviceUnavailable, "Service Unavailable"},
    {S::gatewayTimeout, "Gateway Timeout"}, {S::httpVersionNotSupported, "HTTP Version Not Supported"},
    {S::variantAlsoNegotiates, "Variant Also Negotiates"},
    {S::insufficientStorage, "Insufficient Storage"}, {S::loopDetected, "Loop Detected"},
    {S::notExtended, "Not Extended"},
    {S::networkAuthenticationRequired, "Network Authentication Required"},
}};

// Copies the codes in table order, so the list is ascending too. Its size must follow that of
// kStatuses.
constexpr std::array<HTTPStatusCode, 66> makeAll() {
  std::array<HTTPStatusCode, 66> all{};
  for (size_t i = 0; i < kStatuses.size(); ++i) all[i] = kStatuses[i].code;
  return all;
}

// Gives the row for a number, or null when it has none. The pointer refers to the constant table
// and does not expire.
const StatusInfo* find(int numeric) {
  auto it = std::lower_bound(kStatuses.begin(), kStatuses.end(), numeric,
                             [](const StatusInfo& s, int n) { return static_cast<int>(s.code) < n; });
  // The search stops at the first row not below the number: 419 lands on 421 and is refused by the
  // comparison. Above the last row it returns the end, which must be tested before `it` is read.
  if (it == kStatuses.end() || static_cast<int>(it->code) != numeric) return nullptr;
  return &*it;
}

}  // namespace

// `makeAll` can run at compile time, so the list is ready before other files' static initialisers
// use it.
const std::array<HTTPStatusCode, 66> allHTTPStatusCodes = makeAll();

// A number without a row gives none rather than a value outside the enumerators.
std::optional<HTTPStatusCode> statusCode(int numeric) {
  if (const auto* info = find(numeric)) return info->code;
  return std::nullopt;
}

std::optional<HTTPStatusCode> status(const foundation::HTTPURLResponse& response) {
  return statusCode(response.statusCode());
}

HTTPResponseType responseType(HTTPStatusCode code) {
  // Integer division keeps the hundreds digit: 404 / 100 is 4, a client error. The default takes
  // 5xx and also whatever lies outside 100 to 499.
  switch (static_cast<int>(code) / 100) {
    case 1: return HTTPResponseType::informational;
    case 2: return HTTPResponseType::success;
    case 3: return HTTPResponseType::redirection;
    case 4: return HTTPResponseType::clientError;
    default: return HTTPResponseType::serverError;
  }
}

std::string_view reasonPhrase(HTTPStatusCode code) {
  if (const auto* info = find(static_cast<int>(code))) return info->phrase;
  // Covers an enum value cast from a number that has no row.
  return "Unknown";
}

}  // namespace orvane
