// The file the recording back ends append to (ORVANE_DESKTOP_RECORDING):
// one JSON object per line, each line written with one append so that lines
// of several recorders, threads or processes never interleave.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace desktop {

// Appends `record` as one line.  Throws a desktop error when the file cannot
// be written.
void appendJournalRecord(const std::filesystem::path& journal, const nlohmann::ordered_json& record);

// The journal the process's shared recorders write to: the file that
// ORVANE_DESKTOP_RECORDING names, or none.
std::optional<std::filesystem::path> processRecordingJournal();

}  // namespace desktop
