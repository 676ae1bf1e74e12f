// The messages the unarchiver service answers.  The host declares the same
// protocol; selectors and argument types are the wire contract.
//
//   unarchiveAtPath:completion:  the archive's path (string); replies with
//       the extracted folder's file URL, or none, and an int32 archive status
//       (TarStatus): 0 with the URL on success, 240 without one after a
//       cancel, a failure code without one otherwise.
//   cancelUnarchive  (one-way)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/XPC/XPCInterface.h"

namespace orvane {

// The service's name, which is also its identifier.
inline constexpr const char* OrvaneUnarchiverServiceName = "com.halvendor.orvane.macos.unarchiver";
// The service's executable in the installation folder.
inline constexpr const char* OrvaneUnarchiverExecutableName = "orvane-unarchiver";

class OrvaneUnarchiverProtocol {
public:
    // The folder's file URL ("file:///.../"), or none, and the status.
    using Completion = std::function<void(std::optional<foundation::URL> folderURL, std::int32_t status)>;

    virtual ~OrvaneUnarchiverProtocol() = default;

    virtual void unarchive(const std::string& atPath, Completion completion) = 0;
    virtual void cancelUnarchive() = 0;

    static const foundation::XPCInterface& xpcInterface();
};

}  // namespace orvane
