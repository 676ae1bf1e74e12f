/*
 * Collects facts about the machine from system calls, system files and systemd. Host name, user,
 * model and version step through fallbacks and return a string even when a source fails. The model
 * and version files are located through machineFile, which a test root can redirect. The serial
 * number takes another path, from settings file to key to systemd's hash, and a failed step there
 * gives none.
 */
#include "Common/SystemInfo.h"

#include "Common/OrvaneBackend.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace orvane {
namespace {

std::mutex rootMutex;
// Callers hold rootMutex while using the reference. An empty path stands for the real file system.
std::filesystem::path& sourceRoot() {
  static std::filesystem::path root;
  return root;
}

std::optional<std::filesystem::path> testRoot() {
  std::lock_guard lock(rootMutex);
  if (sourceRoot().empty()) return std::nullopt;
  return sourceRoot();
}

// The leading slash is dropped because joining an absolute path would discard the root: with root
// "/tmp/t", "/etc/os-release" becomes "/tmp/t/etc/os-release".
std::filesystem::path machineFile(const std::string& absolute) {
  if (auto root = testRoot()) return *root / absolute.substr(1);
  return absolute;
}

// The casts matter: std::isspace is undefined for negative char values, such as UTF-8 bytes where
// char is signed.
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

std::optional<std::string> firstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  line = trimmed(line);
  if (line.empty()) return std::nullopt;
  return line;
}

// The application's own key for the machine-specific identifier is a
// setting ("machineIDKey" of the backends settings file, 32 hex digits);
// changing it changes every registered device's identifier. Without it, or
// with a value that is not such a key, there is no identifier.
std::optional<sd_id128_t> applicationKey() {
  std::ifstream in(OrvaneBackend::settingsFilePath());
  if (!in) return std::nullopt;
  const auto settings = nlohmann::json::parse(in, nullptr, false);
  if (settings.is_discarded() || !settings.is_object()) return std::nullopt;
  const auto found = settings.find("machineIDKey");
  if (found == settings.end() || !found->is_string()) return std::nullopt;
  const std::string text = found->get<std::string>();
  sd_id128_t key;
  // The length test also shuts out the dashed UUID form, which sd_id128_from_string would accept.
  if (text.size() != 32 || sd_id128_from_string(text.c_str(), &key) < 0) return std::nullopt;
  return key;
}

std::optional<std::string> appSpecificID() {
  const auto key = applicationKey();
  if (!key) return std::nullopt;
  sd_id128_t result;
  if (sd_id128_get_machine_app_specific(*key, &result) < 0) return std::nullopt;
  char text[SD_ID128_STRING_MAX];
  return std::string(sd_id128_to_string(result, text));
}

}  // namespace

SystemInfoError::SystemInfoError(Kind kind)
    : foundation::LocalizedError("The serial number of this computer could not be read."), kind_(kind) {}

std::string SystemInfo::hostname() {
  std::array<char, 256> name{};
  // A truncated name may lack its terminator, so the last byte of the zeroed array is held back.
  if (gethostname(name.data(), name.size() - 1) != 0) return "localhost";
  return std::string(name.data());
}

std::string SystemInfo::username() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry also returns 0, but with found null. The name points into buffer and is copied
  // on return.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->pw_name;
  }
  if (const char* user = std::getenv("USER"); user && *user) return user;
  return std::to_string(geteuid());
}

std::string SystemInfo::hwModel() {
  if (auto model = firstLine(machineFile("/sys/devices/virtual/dmi/id/product_name"))) return *model;
  utsname names{};
  if (uname(&names) == 0) return names.machine;
  return "unknown";
}

std::optional<std::string> SystemInfo::serialNumber() { return appSpecificID(); }

std::string SystemInfo::version() {
  std::ifstream in(machineFile("/etc/os-release"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    // 11 is the length of "VERSION_ID=". A value of "12" in quotes becomes 12; the size test below
    // keeps a lone quote from matching itself.
    std::string value = trimmed(line.substr(11));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) return value;
  }
  // Below a test root the kernel release is not consulted, so tests get a fixed answer.
  if (testRoot()) return "unknown";
  utsname names{};
  if (uname(&names) == 0) return names.release;
  return "unknown";
}

void SystemInfo::setSourceRootForTesting(std::filesystem::path root) {
  std::lock_guard lock(rootMutex);
  sourceRoot() = std::move(root);
}

}  // namespace orvane
