// Where the services of this installation are found.
//
// An installation is one folder holding the programs that belong together
// (the host, its tools and its services).  A client names a service by its
// service name; the program that registered the name knows its executable's
// file name, and the executable is looked up in the installation folder:
//
//   - the folder named by the environment variable ORVANE_INSTALLATION_DIR,
//     when it is set and not empty (a tool run from elsewhere, tests);
//   - otherwise the folder of the running executable (/proc/self/exe), so a
//     client finds its services beside itself.
//
// The folder a *service* trusts is always its own executable's folder
// (ownInstallationFolder()), never the variable: a peer cannot widen what
// the service accepts by setting it.
//
// THREAD-SAFETY: all members may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace foundation {

class XPCServiceDirectory {
public:
    static void registerService(std::string serviceName, std::string executableFileName);
    // The folder services are looked up in (see above).
    static std::string installationFolder();
    // The folder of the running executable.
    static std::string ownInstallationFolder();
    // The executable of a registered service; none when it is not registered.
    static std::optional<std::string> executablePath(std::string_view serviceName);
};

}  // namespace foundation
