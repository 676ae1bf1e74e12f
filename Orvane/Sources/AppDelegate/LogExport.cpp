/*
 * Builds a folder of log copies that can be handed to someone else, with a text summary beside
 * them. The copying function makes the folder itself, copies up to three generations of the host
 * and extension logs, and writes INFO.txt last, so that file is present only when no copy failed.
 * The folder's name comes from a separate function, whose result the caller joins to a parent path
 * first. Failures are thrown, except that details missing from the summary are replaced by
 * fallback text.
 */
#include "Orvane/Sources/AppDelegate/LogExport.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <system_error>

#include "Common/Bundle.h"
#include "Common/CommonError.h"
#include "Common/RotatableLogStore.h"
#include "Common/SharedContainerDefaults.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Expects a non-negative value, since zeros go in front of whatever was printed. Longer numbers
// are not cut: 7 at width 3 gives "007", 2024 at width 2 stays "2024".
std::string padded(long long value, int width) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  std::string text(digits, end);
  if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), '0');
  return text;
}

// Fixed text, the same whichever files were found; the names must match those built in
// copyLogFiles.
constexpr const char* fileList =
    "\n"
    "\n"
    "Files:\n"
    "  orvane-host-app.log      Host app log (current)\n"
    "  orvane-host-app.1.log    Host app log (1 generation older)\n"
    "  orvane-host-app.2.log    Host app log (2 generations older)\n"
    "  orvane-extension.log     File Provider extension log (current)\n"
    "  orvane-extension.1.log   File Provider extension log (1 generation older)\n"
    "  orvane-extension.2.log   File Provider extension log (2 generations older)\n"
    "\n"
    "Missing files mean the corresponding generation did not exist at export time.";

[[noreturn]] void failWith(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void writeAtomically(const fs::path& path, const std::string& text) {
  // The temporary file sits in the target's own folder so the rename stays on one file system and
  // replaces the target in one step.
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".partial");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) failWith(errno ? errno : EIO, "Cannot write " + path.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing brings out buffered write errors here, while the temporary file can still be
    // removed and the target is untouched.
    out.flush();
    if (!out) {
      // Saved before the removal, which may change errno; EIO stands in when the stream left none.
      const int error = errno ? errno : EIO;
      std::error_code ignored;
      fs::remove(temporary, ignored);
      failWith(error, "Cannot write " + path.string());
    }
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::system_error(ec, "Cannot write " + path.string());
  }
}

}  // namespace

std::string logExportFolderName(Date now) {
  using namespace std::chrono;
  const auto milliseconds = duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Rounds down for times before 1970 too, keeping the fraction within 0 to 999: -1 ms gives
  // second -1 and fraction 999, where plain division would give 0 and -1.
  std::time_t seconds = static_cast<std::time_t>(milliseconds >= 0 ? milliseconds / 1000 : (milliseconds - 999) / 1000);
  const long long fraction = milliseconds - static_cast<long long>(seconds) * 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  return "Orvane_" + padded(local.tm_year + 1900, 4) + "-" + padded(local.tm_mon + 1, 2) + "-" +
         padded(local.tm_mday, 2) + "_" + padded(local.tm_hour, 2) + "-" + padded(local.tm_min, 2) + "-" +
         padded(local.tm_sec, 2) + "." + padded(fraction, 3) + "_" + Bundle::version();
}

std::string operatingSystemVersionString() {
  std::string name;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    name = line.substr(12);
    // Strips one pair of matching quotes; the size check keeps a lone quote character from
    // counting as both ends.
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
      name = name.substr(1, name.size() - 2);
    }
    break;
  }
  struct utsname system {};
  std::string kernel;
  if (::uname(&system) == 0) kernel = std::string(system.sysname) + " " + system.release;
  if (name.empty()) return kernel.empty() ? "unknown" : kernel;
  return kernel.empty() ? name : name + "; " + kernel;
}

std::string logExportSummary(Date exportedAt) {
  std::optional<std::string> domain;
  try {
    // An unreadable setting must not stop the export, so the summary then shows "N/A".
    domain = sharedContainerDefaults().domain();
  } catch (const std::exception&) {
  }
  return logExportSummary(exportedAt, domain);
}

std::string logExportSummary(Date exportedAt, const std::optional<std::string>& domain) {
  return "Orvane Log Export Summary\n"
         "Exported at: " +
         ISO8601String(exportedAt) + "\n" + "App: " + Bundle::version() + " (" + Bundle::build() + ")\n" +
         "OS: " + operatingSystemVersionString() + "\n" + "Domain: " + domain.value_or("N/A") + fileList;
}

void copyLogFiles(const fs::path& folder) {
  // Fails when the folder already exists, so two exports never mix; the parent must exist.
  if (::mkdir(folder.c_str(), 0777) != 0) failWith(errno, "Cannot create the folder " + folder.string());
  const auto directory = RotatableLogStore::shared().logsDirectory();
  if (!directory) throw CommonError(CommonError::Kind::unavailable);
  for (const char* base : {"host-app", "extension"}) {
    for (int generation = 0; generation <= 2; ++generation) {
      const std::string number = std::to_string(generation);
      // The generation number moves before the extension: "host-app.log.1" becomes
      // "orvane-host-app.1.log", and generation 0 has no number.
      const fs::path source = *directory / (std::string(base) + ".log" + (generation ? "." + number : ""));
      const fs::path copy =
          folder / ("orvane-" + std::string(base) + (generation ? "." + number : "") + ".log");
      std::error_code ec;
      if (!fs::exists(source, ec)) continue;
      fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
      if (ec) throw std::system_error(ec, "Cannot copy " + source.filename().string());
    }
  }
  writeAtomically(folder / "INFO.txt", logExportSummary(std::chrono::system_clock::now()));
}

}  // namespace orvane
