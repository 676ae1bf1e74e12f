#pragma once
// The service environment could not be chosen: the host matches none of the
// three environments, or the backends settings file is missing, unreadable
// or lacks a setting.
//
// Domain "orvane.OrvaneBackendError"; codes are append-only.

#include <string>

#include "Platform/Foundation/Error.h"

namespace orvane {

class OrvaneBackendError final : public foundation::LocalizedError {
 public:
  enum class Kind : int64_t {
    noMatchingBackend = 1,   // detail: the host that matched nothing
    settingsUnreadable = 2,  // detail: the file and the reason
    settingMissing = 3,      // detail: the setting's name ("staging.clientID")
  };
  static constexpr std::string_view errorDomain = "orvane.OrvaneBackendError";

  OrvaneBackendError(Kind kind, std::string detail);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string domain() const override { return std::string(errorDomain); }
  int64_t code() const override { return static_cast<int64_t>(kind_); }
  std::optional<std::string> recoverySuggestion() const override;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace orvane
