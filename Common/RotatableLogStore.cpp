/*
 * Appends lines to a log file under the user's state directory and shifts full files to ".1" and
 * ".2". `append` resolves the path, reopens the file if it was replaced, rotates if the line would
 * not fit, then writes. `mutex_` guards the descriptor, path, size and switch within the process,
 * while a lock file orders rotations between processes. `append` does not read the enabled switch,
 * so honouring it is left to the caller.
 */
#include "Common/RotatableLogStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Common/Bundle.h"

namespace orvane {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> stateHome() {
  // Only absolute paths count. An empty or relative value falls through to HOME, so logs do not
  // land below the working directory.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".local" / "state";
  return std::nullopt;
}

bool makePrivateDirectories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  ::chmod(dir.c_str(), 0700);
  return true;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) return false;
    // `write` may accept only part of the data: if 60 of 100 bytes went out, the next round sends
    // the remaining 40.
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

RotatableLogStore& RotatableLogStore::shared() {
  // Never deleted, so code that logs during static destruction still finds a live store.
  static RotatableLogStore* store = new RotatableLogStore;  // lives until exit
  return *store;
}

std::optional<fs::path> RotatableLogStore::logsDirectory() const {
  auto base = stateHome();
  if (!base) return std::nullopt;
  auto dir = *base / "Orvane" / "Logs";
  if (!makePrivateDirectories(dir)) return std::nullopt;
  return dir;
}

std::string RotatableLogStore::logFileName() const {
  const auto id = Bundle::identifier();
  if (id == Bundle::fileProviderIdentifier || id == Bundle::fileProviderActionIdentifier) return extensionLogName;
  return hostLogName;
}

void RotatableLogStore::setFileLoggingEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

bool RotatableLogStore::isFileLoggingEnabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void RotatableLogStore::setRotationSize(std::optional<uint64_t> size) {
  std::lock_guard lock(mutex_);
  rotationSize_ = size.value_or(defaultRotationSize);
}

void RotatableLogStore::reset() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  openPath_.clear();
}

// The caller holds `mutex_` and has closed its descriptor: an open one follows the renamed file
// and would go on writing to ".1".
void RotatableLogStore::rotateLocked(const fs::path& directory, const std::string& name, uint64_t lineSize) {
  const auto lockPath = directory / ("." + name + ".lock");
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The lock sits on a separate file because the log itself is renamed, and a lock on it would
  // move away with it.
  if (lockFd >= 0) ::flock(lockFd, LOCK_EX);
  const auto current = directory / name;
  struct stat st {};
  // Another process may have rotated while this one waited for the lock.
  if (::stat(current.c_str(), &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + lineSize > rotationSize_) {
    std::error_code ec;
    const auto first = directory / (name + ".1");
    const auto second = directory / (name + ".2");
    // ".1" must move first, or the next rename would overwrite it. Renaming onto ".2" drops the
    // oldest generation.
    if (fs::exists(first, ec)) fs::rename(first, second, ec);
    fs::rename(current, first, ec);
  }
  if (lockFd >= 0) {
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
  }
}

void RotatableLogStore::append(const std::string& text) {
  const auto directory = logsDirectory();
  if (!directory) return;
  const auto name = logFileName();
  const auto path = *directory / name;
  const std::string line = text + "\n";

  std::lock_guard lock(mutex_);
  // Reopen when the path changed or the open file is no longer the current one.
  if (fd_ >= 0) {
    struct stat open {}, named {};
    // An equal path is not enough: after another process rotates, the name belongs to a new file,
    // which only inode and device reveal.
    if (openPath_ != path || ::fstat(fd_, &open) != 0 || ::stat(path.c_str(), &named) != 0 ||
        open.st_ino != named.st_ino || open.st_dev != named.st_dev) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    openPath_ = path;
  }
  struct stat st {};
  // A file may end exactly at the limit: with a limit of 100, a file of 90 takes a 10-byte line,
  // newline included, but 11 bytes rotate it. An empty file takes a line of any length.
  if (::fstat(fd_, &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + line.size() > rotationSize_) {
    ::close(fd_);
    fd_ = -1;
    rotateLocked(*directory, name, line.size());
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    openPath_ = path;
  }
  writeAll(fd_, line);
}

}  // namespace orvane
