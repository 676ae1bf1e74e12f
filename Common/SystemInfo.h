#pragma once
// What the device registration tells the service about this machine.
//
//   hostname      the machine's host name (gethostname)
//   username      the login name of the process's user
//   hwModel       the hardware model the firmware reports
//                 (/sys/devices/virtual/dmi/id/product_name), else the
//                 processor architecture (uname)
//   serialNumber  a stable identifier of this machine for this application:
//                 the machine id hashed with the application's own key
//                 (sd_id128_get_machine_app_specific), so the raw machine id
//                 never leaves the machine; the key is the setting
//                 "machineIDKey" of the backends settings file (see
//                 OrvaneBackend.h); none without a machine id or that key
//   version       the operating system's version (VERSION_ID of
//                 /etc/os-release, else the kernel release)
//
// The model and version files can be read below another folder in tests
// (`setSourceRootForTesting`); the serial number always comes from systemd.
//
// THREAD-SAFETY: every member may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Foundation/Error.h"

namespace orvane {

/// The machine gives no serial number. Domain "orvane.SystemInfoError".
class SystemInfoError final : public foundation::LocalizedError {
 public:
  enum class Kind : int64_t { serialNumberUnavailable = 1 };
  static constexpr std::string_view errorDomain = "orvane.SystemInfoError";

  explicit SystemInfoError(Kind kind = Kind::serialNumberUnavailable);
  Kind kind() const { return kind_; }
  std::string domain() const override { return std::string(errorDomain); }
  int64_t code() const override { return static_cast<int64_t>(kind_); }

 private:
  Kind kind_;
};

class SystemInfo {
 public:
  static std::string hostname();
  static std::string username();
  static std::string hwModel();
  static std::optional<std::string> serialNumber();
  static std::string version();

  /// Reads the machine files below `root` instead of "/" (tests); an empty
  /// path restores "/".
  static void setSourceRootForTesting(std::filesystem::path root);
};

}  // namespace orvane
