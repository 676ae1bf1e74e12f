#pragma once
// Failures of an object-storage transfer (the PUT of an upload part).
//
// Domain "orvane.ZurizivoError"; codes are append-only. The HTTP-status
// kind carries the status in the user info under `httpStatusCodeKey`.

#include <optional>
#include <string>

#include "Common/HTTPStatusCode.h"
#include "Platform/Foundation/Error.h"

namespace orvane {

class ZurizivoError final : public foundation::LocalizedError {
 public:
  enum class Kind : int64_t {
    httpStatus = 1,    // the storage answered with a status that is not a success
    missingETag = 2,   // a success without an ETag header
    invalidURL = 3,    // the presigned address does not parse
    localFailure = 4,  // no HTTP answer, a wrong answer type, a local file problem
  };
  static constexpr std::string_view errorDomain = "orvane.ZurizivoError";

  static ZurizivoError httpStatus(HTTPStatusCode status);
  static ZurizivoError missingETag();
  static ZurizivoError invalidURL();
  /// `detail` must carry no address or secret.
  static ZurizivoError localFailure(std::string detail = {});

  Kind kind() const { return kind_; }
  /// The status of the HTTP-status kind; none for the other kinds.
  std::optional<HTTPStatusCode> status() const { return status_; }
  std::string domain() const override { return std::string(errorDomain); }
  int64_t code() const override { return static_cast<int64_t>(kind_); }
  foundation::Error toError() const override;

 private:
  ZurizivoError(Kind kind, std::optional<HTTPStatusCode> status, std::string message);
  Kind kind_;
  std::optional<HTTPStatusCode> status_;
};

}  // namespace orvane
