/*
 * Keeps a process-wide table from service name to executable file name, and joins the file name
 * found to the installation folder.
 */
#include "Platform/Foundation/XPC/XPCServiceDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace foundation {
namespace {

// A function-local static is built on first use, so registration also works from another file's
// static initialiser.
std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

// std::less<> lets find() take a string_view without building a std::string.
std::map<std::string, std::string, std::less<>>& registry() {
    static std::map<std::string, std::string, std::less<>> services;
    return services;
}

}  // namespace

void XPCServiceDirectory::registerService(std::string serviceName, std::string executableFileName) {
    std::lock_guard lock(registryMutex());
    // Registering a name again replaces its file name.
    registry()[std::move(serviceName)] = std::move(executableFileName);
}

std::string XPCServiceDirectory::ownInstallationFolder() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

std::string XPCServiceDirectory::installationFolder() {
    const char* configured = std::getenv("ORVANE_INSTALLATION_DIR");
    if (configured && *configured) {
        return configured;
    }
    return ownInstallationFolder();
}

std::optional<std::string> XPCServiceDirectory::executablePath(std::string_view serviceName) {
    // Copied out under the lock, so the folder lookup runs without it.
    std::string fileName;
    {
        std::lock_guard lock(registryMutex());
        auto it = registry().find(serviceName);
        if (it == registry().end()) {
            return std::nullopt;
        }
        fileName = it->second;
    }
    return (std::filesystem::path(installationFolder()) / fileName).string();
}

}  // namespace foundation
