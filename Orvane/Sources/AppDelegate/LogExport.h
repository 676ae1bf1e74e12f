#pragma once
// The log export: the host's and the extension's rotated logs copied into a
// new folder, with "INFO.txt" saying which version, system and service host
// they come from.
//
// THREAD-SAFETY: `copyLogFiles` blocks and runs off the main thread; the
// others are pure.
#include <filesystem>
#include <optional>
#include <string>

#include "Common/Date.h"

namespace orvane {

/// "Orvane_" + the local time as "yyyy-MM-dd_HH-mm-ss.SSS" + "_" + the short
/// version, in ASCII digits whatever the locale.
std::string logExportFolderName(Date now);

/// Creates `folder` (not its parents), copies the six logs that exist into it
/// under their export names and writes "INFO.txt"; throws on the first
/// failure, leaving what was made.
void copyLogFiles(const std::filesystem::path& folder);

/// The text of "INFO.txt"; `domain` is the signed-in host ("N/A" without).
std::string logExportSummary(Date exportedAt, const std::optional<std::string>& domain);
/// The same with the host the shared defaults hold.
std::string logExportSummary(Date exportedAt);

/// The operating system and kernel, for the summary: "Debian GNU/Linux 12
/// (bookworm); Linux 6.1.0-18-amd64".
std::string operatingSystemVersionString();

}  // namespace orvane
