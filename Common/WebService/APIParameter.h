#pragma once
// What every request of the web API is made of, and the single place where
// a request's method and path pattern are defined (Routes.h).
//
// A request parameter type (`VQMItemParameter`, `LSParameter`, ...):
//   - names its `Route` with `route()` (method, path pattern, whether it
//     is authorised),
//   - gives the concrete `path()` (pattern with its identifiers filled in,
//     each percent-encoded as one path segment) and its `queryItems()`,
//   - names its answer record as `ReturnType`, decoded from the answer's
//     JSON body by that record's from_json (`RawData` takes the bytes as
//     they are),
//   - builds its JSON body, where it has one, with a static `bodyData(...)`.
// `WebConnection` sends any such type; the service emulator matches
// incoming requests against the same routes.

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace orvane {

enum class HTTPMethod { get, post, put, patch, delete_ };

/// "GET", "POST", ...
std::string_view methodName(HTTPMethod method);

/// One query item; a value of none gives "name" without "=".
struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const URLQueryItem&) const = default;
};
using QueryItems = std::vector<URLQueryItem>;

/// A request's method and path pattern. Pattern segments "{name}" stand
/// for one percent-encoded path segment.
struct Route {
  std::string_view name;     // the parameter type's name, for logs
  HTTPMethod method;
  std::string_view pattern;  // e.g. "/api/v1/items/{id}"
  bool authorized;           // carries "Authorization: Bearer <access token>"
  // Sent on a connection of its own, so the transport never sends it twice
  // (the token requests, which replace the tokens on the service).
  bool freshConnection = false;
};

/// An answer taken as raw bytes (images).
struct RawData {
  std::string bytes;
  bool operator==(const RawData&) const = default;
};

/// Request bodies are JSON bytes.
using Body = std::string;

template <typename P>
concept APIParameter = requires(const P& p) {
  typename P::ReturnType;
  { p.route() } -> std::convertible_to<const Route&>;
  { p.path() } -> std::convertible_to<std::string>;
  { p.queryItems() } -> std::convertible_to<QueryItems>;
};

/// Percent-encodes one path segment: everything but A-Z a-z 0-9 "-._~";
/// a segment that is "." or ".." has its dots encoded as well.
std::string percentEncodePathSegment(std::string_view segment);
/// Percent-encodes a query name or value (as above; space becomes "%20").
std::string percentEncodeQueryComponent(std::string_view component);
/// Decodes "%XX" escapes (and "+" as space when `plusAsSpace`). Returns none
/// for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace = false);

/// "a=1&b=x%20y": the encoded query, empty when there are no items.
std::string encodeQuery(const QueryItems& items);

/// Fills a pattern's "{name}" segments with the given values, each
/// percent-encoded. Throws std::invalid_argument when a name has no value.
std::string fillRoute(std::string_view pattern, const std::map<std::string, std::string, std::less<>>& values);

/// Matches a request path against a pattern. On a match, gives each
/// "{name}" segment's decoded value; none when the path does not match.
std::optional<std::map<std::string, std::string, std::less<>>> matchRoute(std::string_view pattern,
                                                                           std::string_view path);

/// The JSON text of a body record; a value that cannot be encoded (text that
/// is not UTF-8) throws `CommonError` with kind `encodingFailed`.
template <typename T>
Body encodeBody(const T& record);

/// Any request parameter behind one type, for callers that choose the
/// request at run time and send either family the same way. Its answer
/// comes back as a std::any holding the parameter's `ReturnType`.
class AnyAPIParameter {
 public:
  template <APIParameter P>
  AnyAPIParameter(const P& parameter)  // NOLINT: implicit by design
      : route_(parameter.route()),
        path_(parameter.path()),
        queryItems_(parameter.queryItems()),
        returnTypeName_(typeid(typename P::ReturnType).name()),
        decode_(&decodeAs<typename P::ReturnType>) {}

  const Route& route() const { return route_; }
  std::string path() const { return path_; }
  QueryItems queryItems() const { return queryItems_; }
  /// The readable name of the answer type ("orvane::MultiPartUpload").
  std::string returnTypeName() const;
  /// Decodes an answer body into the parameter's `ReturnType`.
  std::any decode(const std::string& body) const { return decode_(body); }

 private:
  template <typename R>
  static std::any decodeAs(const std::string& body);

  Route route_;
  std::string path_;
  QueryItems queryItems_;
  const char* returnTypeName_;
  std::any (*decode_)(const std::string&);
};

}  // namespace orvane

#include "Common/WebService/APIParameterCoding.h"
