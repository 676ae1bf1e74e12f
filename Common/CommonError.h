#pragma once
// Failures inside Common itself: a body that cannot be encoded, stored data
// that cannot be read back, the keychain refusing an operation.
//
// Domain "orvane.CommonError"; codes are append-only.

#include <string>

#include "Platform/Foundation/Error.h"

namespace orvane {

class CommonError final : public foundation::LocalizedError {
 public:
  enum class Kind : int64_t {
    encodingFailed = 1,   // a request body or stored record could not be encoded
    decodingFailed = 2,   // a stored record could not be decoded
    keychainFailure = 3,  // the secret store refused or is unreachable
    unavailable = 4,      // a system facility it needs (a domain's manager, the log folder) is missing
  };
  static constexpr std::string_view errorDomain = "orvane.CommonError";

  /// `detail` must not carry secrets; it is part of the description.
  explicit CommonError(Kind kind, std::string detail = {});

  Kind kind() const { return kind_; }
  std::string domain() const override { return std::string(errorDomain); }
  int64_t code() const override { return static_cast<int64_t>(kind_); }

 private:
  Kind kind_;
};

}  // namespace orvane
