#pragma once
// The logger: one per class, with a category naming the class or its role.
//
// Every call carries the source file, function and line of the caller
// (std::source_location, filled in by default). Entries go to every
// installed sink: the process's rotated log file (RotatableLogStore, on
// unless switched off) and, in tests, a `LogCapture`.
//
// NOTE: log lines must never carry a password, a one-time token, a
// credential token, a device digest, a client secret, a request body or the
// query of an address. Write addresses with `loggableString`.
//
// THREAD-SAFETY: an AppLog is immutable; calls may come from any thread.
// Sinks are called under the sink registry's lock, one entry at a time.
//
// EXAMPLE USAGE:
//   AppLog logger("Extension");
//   logger.info("identifier: " + identifier);

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Date.h"

namespace orvane {

enum class LogLevel { debug, info, notice, error, fault };

std::string_view levelName(LogLevel level);

struct LogEntry {
  Date time;
  LogLevel level;
  std::string category;
  std::string message;
  std::string file;
  std::string function;
  uint32_t line = 0;
};

/// The text form of an entry, as the log files hold it (one line, no
/// newline): "<ISO 8601> <level> [<category>] <message> (<file>:<line> <function>)".
std::string formatLogLine(const LogEntry& entry);

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogEntry& entry) = 0;
};

class AppLog {
 public:
  explicit AppLog(std::string category);

  const std::string& category() const { return category_; }

  void debug(std::string_view message, std::source_location where = std::source_location::current()) const;
  void info(std::string_view message, std::source_location where = std::source_location::current()) const;
  void notice(std::string_view message, std::source_location where = std::source_location::current()) const;
  void error(std::string_view message, std::source_location where = std::source_location::current()) const;
  void fault(std::string_view message, std::source_location where = std::source_location::current()) const;
  void log(LogLevel level, std::string_view message, std::source_location where) const;

  /// Installs a sink for every logger of the process; removed when the
  /// returned handle is destroyed.
  static std::shared_ptr<void> addSink(std::shared_ptr<LogSink> sink);

 private:
  std::string category_;
};

/// A sink that keeps entries in memory, for tests; installed while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> entries() const;
  /// True when some entry's message contains `text`.
  bool contains(std::string_view text) const;
  /// True when some entry's formatted line contains `text` anywhere.
  bool anyLineContains(std::string_view text) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<void> registration_;
};

}  // namespace orvane
