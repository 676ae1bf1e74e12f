#pragma once
// The log directory and the rotated log file of this process.
//
// The directory is $XDG_STATE_HOME/Orvane/Logs (~/.local/state/Orvane/Logs
// without XDG_STATE_HOME), created with mode 0700. It holds "host-app.log"
// and "extension.log" (the file provider extension and its action extension
// write the second, every other deliverable the first), each with two older
// generations: "host-app.log.1" (the previous) and "host-app.log.2".
//
// Rotation: before a line would make the current file reach
// `defaultRotationSize` (5 MiB), ".1" becomes ".2" (the old ".2" is
// dropped), the current file becomes ".1" and a new current file starts.
// Several processes may write one file: each write appends whole lines
// (O_APPEND), rotation happens under an advisory lock on the directory's
// ".<name>.lock" file, and a writer whose file was rotated away by another
// process reopens the current one before its next line.
//
// THREAD-SAFETY: all members may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Common/AppLog.h"

namespace orvane {

class RotatableLogStore {
 public:
  static constexpr uint64_t defaultRotationSize = 5 * 1024 * 1024;
  static constexpr const char* hostLogName = "host-app.log";
  static constexpr const char* extensionLogName = "extension.log";

  static RotatableLogStore& shared();

  /// The log directory, created when missing; none when it cannot be made.
  std::optional<std::filesystem::path> logsDirectory() const;
  /// The file this process writes ("host-app.log" or "extension.log").
  std::string logFileName() const;

  /// Appends one line (a newline is added), rotating first when needed.
  /// Failures are dropped: logging never fails its caller.
  void append(const std::string& line);

  /// File logging of AppLog entries; on by default.
  void setFileLoggingEnabled(bool enabled);
  bool isFileLoggingEnabled() const;

  /// Tests: a smaller rotation size, or the default again with none.
  void setRotationSize(std::optional<uint64_t> size);
  /// Closes the open file so the next line reopens (tests that change
  /// XDG_STATE_HOME or the bundle identifier).
  void reset();

 private:
  RotatableLogStore() = default;
  void rotateLocked(const std::filesystem::path& directory, const std::string& name, uint64_t lineSize);

  mutable std::mutex mutex_;
  int fd_ = -1;
  std::filesystem::path openPath_;
  uint64_t rotationSize_ = defaultRotationSize;
  bool enabled_ = true;
};

}  // namespace orvane
