#pragma once
// The host's side of the unarchiver service's two protocols: what the host
// asks of the service and what it answers to it.  The service declares the
// same protocols; selectors and argument types are the wire contract:
//
//   OrvaneUnarchiverProtocol (the service's):
//     unarchiveAtPath:completion:  the archive's path; the reply is the
//         extracted folder's file URL or none, and an int32 archive status
//         (0 with the URL on success, 240 without one after a cancel, a
//         failure code otherwise)
//     cancelUnarchive              one-way
//   OrvaneUnarchiverClientProtocol (the host's):
//     unarchiveProgress:           one-way, the archive bytes consumed so far
//
// THREAD-SAFETY: the interfaces are immutable; proxies may be used from any
// thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/XPC/XPCInterface.h"

namespace orvane {

/// The service's name, which is also its identifier.
inline constexpr const char* OrvaneUnarchiverServiceName = "com.halvendor.orvane.macos.unarchiver";
/// The service's executable in the installation folder, beside the host.
inline constexpr const char* OrvaneUnarchiverExecutableName = "orvane-unarchiver";

class OrvaneUnarchiverProtocol {
 public:
  using Completion = std::function<void(std::optional<foundation::URL> folderURL, std::int32_t status)>;

  virtual ~OrvaneUnarchiverProtocol() = default;
  virtual void unarchive(const std::string& atPath, Completion completion) = 0;
  virtual void cancelUnarchive() = 0;

  static const foundation::XPCInterface& xpcInterface();
};

class OrvaneUnarchiverClientProtocol {
 public:
  virtual ~OrvaneUnarchiverClientProtocol() = default;
  virtual void unarchiveProgress(std::int64_t bytes) = 0;

  static const foundation::XPCInterface& xpcInterface();
};

}  // namespace orvane
