#pragma once
// Answers and requests WebConnection cannot use: a status outside the known
// statuses, an answer that does not decode as the request's record, an
// address that does not parse, plain http where TLS is required, or an
// authorised request without a stored credential.
//
// Domain "orvane.WebConnectionError"; codes are append-only. Descriptions
// never carry an address or a body.

#include <optional>
#include <string>

#include "Platform/Foundation/Error.h"

namespace orvane {

class WebConnectionError final : public foundation::LocalizedError {
 public:
  enum class Kind : int64_t {
    unsupportedStatus = 1,   // statusCode: the number
    undecodableAnswer = 2,   // detail: the record's name and the decoder's reason
    invalidURL = 3,
    insecureTransport = 4,   // plain http to anything but a loopback local backend
    notSignedIn = 5,         // no credential for an authorised request
    invalidDeviceIdentity = 6,  // a device value holds a control character (never sent as a header)
  };
  static constexpr std::string_view errorDomain = "orvane.WebConnectionError";

  explicit WebConnectionError(Kind kind, std::string detail = {}, std::optional<int> statusCode = std::nullopt);

  Kind kind() const { return kind_; }
  std::optional<int> statusCode() const { return statusCode_; }
  std::string domain() const override { return std::string(errorDomain); }
  int64_t code() const override { return static_cast<int64_t>(kind_); }

 private:
  Kind kind_;
  std::optional<int> statusCode_;
};

}  // namespace orvane
