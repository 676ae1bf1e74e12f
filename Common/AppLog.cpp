/*
 * Turns each logging call into one LogEntry, then hands it on twice: as a formatted line to the
 * rotated file store when file logging is on, and as the entry itself to the sinks in a
 * process-wide registry. The level methods forward to `log`, which runs on the calling thread. The
 * registry's mutex guards the sink list and stays held while sinks write, so a sink's `write` must
 * not log, install a sink or drop a registration handle: the mutex is not recursive.
 */
#include "Common/AppLog.h"

#include <algorithm>
#include <chrono>

#include "Common/RotatableLogStore.h"

namespace orvane {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<LogSink>> sinks;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: loggers may run during exit
  return *r;
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  // Reached when a number outside the enumerators was cast to LogLevel.
  return "info";
}

std::string formatLogLine(const LogEntry& e) {
  std::string line = ISO8601String(e.time);
  line += ' ';
  line += levelName(e.level);
  line += " [";
  line += e.category;
  line += "] ";
  // One entry is one line: embedded newlines would split it.
  for (char c : e.message) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += " (";
  line += baseName(e.file);
  line += ':';
  line += std::to_string(e.line);
  line += ' ';
  line += e.function;
  line += ')';
  return line;
}

AppLog::AppLog(std::string category) : category_(std::move(category)) {}

void AppLog::debug(std::string_view m, std::source_location w) const { log(LogLevel::debug, m, w); }
void AppLog::info(std::string_view m, std::source_location w) const { log(LogLevel::info, m, w); }
void AppLog::notice(std::string_view m, std::source_location w) const { log(LogLevel::notice, m, w); }
void AppLog::error(std::string_view m, std::source_location w) const { log(LogLevel::error, m, w); }
void AppLog::fault(std::string_view m, std::source_location w) const { log(LogLevel::fault, m, w); }

void AppLog::log(LogLevel level, std::string_view message, std::source_location where) const {
  // The entry owns copies of the message and category, so a sink may keep a copy after the
  // caller's text is gone.
  LogEntry entry{std::chrono::system_clock::now(), level, category_, std::string(message), where.file_name(),
                 where.function_name(), where.line()};
  auto& store = RotatableLogStore::shared();
  // Formatting is skipped when file logging is off. The append comes before the registry lock, so
  // sinks of other threads do not wait for it.
  if (store.isFileLoggingEnabled()) store.append(formatLogLine(entry));
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& sink : r.sinks) sink->write(entry);
}

std::shared_ptr<void> AppLog::addSink(std::shared_ptr<LogSink> sink) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.sinks.push_back(sink);
  }
  // The handle holds a null pointer, yet its deleter still runs when the last copy goes. The
  // captured copy keeps the sink alive past the erase, so the sink's destructor does not run under
  // the registry lock.
  return std::shared_ptr<void>(nullptr, [sink](void*) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.sinks.erase(std::remove(reg.sinks.begin(), reg.sinks.end(), sink), reg.sinks.end());
  });
}

struct LogCapture::Sink : LogSink {
  mutable std::mutex mutex;
  std::vector<LogEntry> entries;
  void write(const LogEntry& entry) override {
    std::lock_guard lock(mutex);
    entries.push_back(entry);
  }
};

// Needs sink_ declared before registration_: it is built first and released last, after the
// registration has taken it out of the registry.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), registration_(AppLog::addSink(sink_)) {}
LogCapture::~LogCapture() = default;

std::vector<LogEntry> LogCapture::entries() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->entries;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(sink_->mutex);
  return std::any_of(sink_->entries.begin(), sink_->entries.end(),
                     [&](const LogEntry& e) { return e.message.find(text) != std::string::npos; });
}

bool LogCapture::anyLineContains(std::string_view text) const {
  std::lock_guard lock(sink_->mutex);
  return std::any_of(sink_->entries.begin(), sink_->entries.end(),
                     [&](const LogEntry& e) { return formatLogLine(e).find(text) != std::string::npos; });
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->entries.clear();
}

}  // namespace orvane
