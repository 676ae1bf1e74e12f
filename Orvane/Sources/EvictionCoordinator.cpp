/*
 * Turns one relative path into a batch of evictions. evict admits a single request and passes it
 * to perform, which builds the target, checks it against the root, then runs the walk, the filter
 * and the evictions in turn. One set of skip counters travels through the filter and the
 * identifier look-up, and the summary line works out its failure count from it. Trouble with a
 * single file is counted or logged and the batch goes on, whereas a missing manager, an
 * unavailable root or a rejected path ends the request.
 */
#include "Orvane/Sources/EvictionCoordinator.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>

#include "Platform/FileProvider/Framework/ItemIdentifier.h"
#include "Platform/FileProvider/Framework/ResourceValues.h"
#include "Platform/Foundation/ProcessActivity.h"
#include "Platform/Foundation/TaskGroup.h"

namespace orvane {
namespace {

std::string describe(const std::exception& error) {
  if (auto* described = dynamic_cast<const foundation::LocalizedError*>(&error)) {
    return described->localizedDescription();
  }
  return error.what();
}

// The path as the log shows it: a NUL byte is written as "\0".
std::string loggable(const std::string& path) {
  std::string text;
  for (char c : path) {
    if (c == '\0') {
      text += "\\0";
    } else {
      text += c;
    }
  }
  return text;
}

// Standardised, then resolved through the links of its existing part.
std::filesystem::path resolved(const std::filesystem::path& path) {
  // Normalising works on the text alone, so "a/../b" becomes "b" before any link is looked up. If
  // resolving fails, that textual form is the answer.
  const auto normal = path.lexically_normal();
  std::error_code error;
  auto result = std::filesystem::weakly_canonical(normal, error);
  return error ? normal : result;
}

std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    // A trailing slash yields an empty last part; dropping it gives "/a/b/" and "/a/b" the same
    // list.
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

std::string lastComponent(const std::filesystem::path& path) {
  const auto parts = components(path.lexically_normal());
  return parts.empty() ? std::string() : parts.back();
}

bool isDirectoryWithoutFollowing(const std::filesystem::path& path) {
  // lstat reports on the link itself, so a symbolic link to a directory answers false.
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string fixedOneDecimal(double value) {
  // to_chars ignores the locale, so the decimal separator in the summary line is a point
  // everywhere.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  return std::string(buffer, result.ptr);
}

}  // namespace

EvictionCoordinator::EvictionCoordinator(const std::shared_ptr<fileprovider::Manager>& manager) : manager_(manager) {}

void EvictionCoordinator::evict(const std::string& relativePath) {
  const std::string path = loggable(relativePath);
  {
    std::lock_guard lock(mutex_);
    if (isRunning_) {
      logger_.info("evict skipped: already running (path=" + path + ")");
      return;
    }
    isRunning_ = true;
  }
  // Clears the flag on every way out, an early return or an exception included; otherwise one
  // aborted request would make all later ones be skipped. It is created after the block above has
  // released the mutex, because its destructor takes that mutex again.
  struct Idle {
    EvictionCoordinator& self;
    ~Idle() {
      std::lock_guard lock(self.mutex_);
      self.isRunning_ = false;
    }
  } idle{*this};
  // The strong reference lasts until evict returns, so the manager cannot vanish between the walk
  // and the last eviction.
  auto manager = manager_.lock();
  if (!manager) {
    logger_.error("evict aborted: manager is nil (path=" + path + ")");
    return;
  }
  perform(relativePath, manager);
}

void EvictionCoordinator::perform(const std::string& relativePath, const std::shared_ptr<fileprovider::Manager>& manager) {
  const std::string path = loggable(relativePath);
  auto activity = foundation::ProcessActivity::begin(foundation::ProcessActivity::userInitiated, "Orvane evictItem");
  const auto start = std::chrono::steady_clock::now();
  logger_.info("evict start: path=" + path);

  std::filesystem::path root;
  try {
    root = manager->getUserVisibleURL(fileprovider::ItemIdentifier::rootContainer());
  } catch (const std::exception& error) {
    logger_.error("evict aborted: " + describe(error) + " (path=" + path + ")");
    return;
  }
  // Access to the folder needs no grant on this platform.

  // Every component is appended below the root, a leading slash included.
  std::filesystem::path target = root;
  // Empty pieces are skipped, so "/a//b" appends "a" and then "b". Appending "/a" whole would
  // discard the root, as operator/= does with an absolute right side. When no slash is left, npos
  // is cut down to the size, begin becomes size + 1 and the loop ends.
  size_t begin = 0;
  while (begin <= relativePath.size()) {
    const size_t end = std::min(relativePath.find('/', begin), relativePath.size());
    if (end > begin) target /= relativePath.substr(begin, end - begin);
    begin = end + 1;
  }
  const bool holdsNul = relativePath.find('\0') != std::string::npos;
  // Pieces such as ".." were appended as they stand, so the check has to follow the join: with
  // root /r and no links, "a/../../x" normalises to /x and is refused. A NUL is refused because
  // system calls would stop reading there and act on a shorter path.
  if (holdsNul || !isInsideRoot(target, root)) {
    logger_.notice("evict rejected: target escapes domain root (path=" + path + ")");
    return;
  }
  // The walk goes through the root as the system names it.
  const auto relative = resolved(target).lexically_relative(resolved(root));
  // The relative path is "." for the root itself, so an empty request path covers the whole
  // domain.
  const auto walked = relative.empty() || relative == "." ? root : root / relative;

  const auto candidates = collectCandidates(walked);
  EvictionSkipCounts skips;
  std::vector<std::filesystem::path> kept;
  for (const auto& candidate : candidates) {
    if (shouldEvict(candidate, skips)) kept.push_back(candidate);
  }
  const int64_t successes = runEvictions(kept, manager, skips);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Files without an identifier were never tried, so they are taken off too: 10 kept, 7 evicted
  // and 1 unresolved give 2 failed.
  const int64_t failed = static_cast<int64_t>(kept.size()) - successes - skips.unresolved;
  logger_.info("evict done: success=" + std::to_string(successes) + " failed=" + std::to_string(failed) + " " +
               "skipped(dataless=" + std::to_string(skips.dataless) +
               ", dirty/uploading=" + std::to_string(skips.dirtyUploading) + ", " +
               "unresolved=" + std::to_string(skips.unresolved) +
               ", metadataUnavailable=" + std::to_string(skips.metadataUnavailable) + ") " +
               "elapsed=" + fixedOneDecimal(elapsed) + "s");
  activity.end();
}

bool EvictionCoordinator::isInsideRoot(const std::filesystem::path& url, const std::filesystem::path& root) {
  const auto target = components(resolved(url));
  const auto base = components(resolved(root));
  // This also keeps target[i] in range below. Comparing whole parts tells /data/rootX from
  // /data/root, which a plain string prefix test would not.
  if (target.size() < base.size()) return false;
  for (size_t i = 0; i < base.size(); ++i) {
    if (target[i] != base[i]) return false;
  }
  return true;
}

std::vector<std::filesystem::path> EvictionCoordinator::collectCandidates(const std::filesystem::path& url) const {
  // A file, a link or a path that does not exist comes back as the one candidate, and shouldEvict
  // decides about it.
  if (!isDirectoryWithoutFollowing(url)) return {url};
  std::error_code error;
  // Directory links are listed, not followed.
  std::filesystem::recursive_directory_iterator entries(url, std::filesystem::directory_options::skip_permission_denied,
                                                        error);
  if (error) {
    logger_.notice("evict: failed to enumerate " + lastComponent(url));
    return {};
  }
  std::vector<std::filesystem::path> files;
  // An error while advancing ends the loop, and the files gathered so far are still returned. An
  // entry whose own status cannot be read is kept as a candidate, so it is judged by shouldEvict
  // instead of being lost silently.
  for (; !error && entries != std::filesystem::recursive_directory_iterator(); entries.increment(error)) {
    std::error_code statusError;
    const auto status = entries->symlink_status(statusError);
    if (statusError || !std::filesystem::is_directory(status)) files.push_back(entries->path());
  }
  return files;
}

bool EvictionCoordinator::shouldEvict(const std::filesystem::path& url, EvictionSkipCounts& skips) const {
  fileprovider::FileResourceValues values;
  try {
    values = fileprovider::readFileResourceValues(url);
  } catch (const std::exception&) {
    ++skips.metadataUnavailable;
    return false;
  }
  // A missing status counts as dataless, just like one that is neither current nor downloaded.
  if (!values.downloadingStatus ||
      (*values.downloadingStatus != fileprovider::NSURLUbiquitousItemDownloadingStatusCurrent &&
       *values.downloadingStatus != fileprovider::NSURLUbiquitousItemDownloadingStatusDownloaded)) {
    ++skips.dataless;
    return false;
  }
  // An absent isUploaded reads as not uploaded, so the local copy stays; an absent isUploading
  // reads as no upload in progress.
  if (values.isUploaded.value_or(false) && !values.isUploading.value_or(false)) return true;
  ++skips.dirtyUploading;
  return false;
}

int64_t EvictionCoordinator::runEvictions(const std::vector<std::filesystem::path>& targets,
                                          const std::shared_ptr<fileprovider::Manager>& manager,
                                          EvictionSkipCounts& skips) const {
  // Identifiers are resolved on the calling thread before any task starts, so the counters in
  // skips need no lock.
  std::vector<std::string> identifiers;
  for (const auto& target : targets) {
    try {
      identifiers.push_back(fileprovider::Manager::getIdentifierForUserVisibleFile(target).first.rawValue());
    } catch (const std::exception&) {
      ++skips.unresolved;
      logger_.debug("evict skip: cannot resolve identifier for " + lastComponent(target));
    }
  }
  foundation::TaskGroup<bool> group(evictionWindow);
  size_t next = 0;
  int64_t successes = 0;
  auto add = [&] {
    // The init-capture copies the identifier when the task is created, so the increment that
    // follows does not affect it.
    group.addTask([this, identifier = identifiers[next], manager] { return evictItem(identifier, manager); });
    ++next;
  };
  while (next < identifiers.size() && next < evictionWindow) add();
  // Each finished task makes room for one more, so a slow item holds up one slot and not a whole
  // batch. With 6 identifiers, 4 start at once and the first two results start the fifth and
  // sixth.
  while (auto result = group.next()) {
    if (*result) ++successes;
    if (next < identifiers.size()) add();
  }
  return successes;
}

bool EvictionCoordinator::evictItem(const std::string& identifier,
                                    const std::shared_ptr<fileprovider::Manager>& manager) const {
  // Exceptions end here as a false result, so one refused item does not stop the others.
  try {
    manager->evictItem(fileprovider::ItemIdentifier(identifier));
    return true;
  } catch (const std::exception& error) {
    logger_.notice("evictItem failed: " + identifier + ": " + describe(error));
    return false;
  }
}

}  // namespace orvane
