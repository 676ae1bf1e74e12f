// Eviction of downloaded copies: which paths are refused, which files are
// evicted or skipped and why (the summary line), four evictions at a time,
// a request while one runs, and the aborts.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <clocale>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "Common/AppLog.h"
#include "FakeSystem.h"
#include "Orvane/Sources/EvictionCoordinator.h"
#include "TestSupport.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

struct Values {
  const char* status;  // none: no attributes at all
  const char* uploaded = "true";
  const char* uploading = "false";
};
constexpr const char* current = "NSURLUbiquitousItemDownloadingStatusCurrent";
constexpr const char* downloaded = "NSURLUbiquitousItemDownloadingStatusDownloaded";
constexpr const char* notDownloaded = "NSURLUbiquitousItemDownloadingStatusNotDownloaded";

class EvictionCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(outside);
    file("one.txt", {current});
    for (int i = 0; i < 10; ++i) file("ten/f" + std::to_string(i), {current});
    file("mixed/cloud.txt", {notDownloaded});
    file("mixed/dirty.txt", {current, "false"});
    file("mixed/uploading.txt", {current, "true", "true"});
    file("mixed/unresolved.txt", {current});
    file("mixed/old.txt", {downloaded});
    file("mixed/noattrs.txt", {nullptr});
    file("mixed/refused.txt", {current});
    fs::create_directory_symlink(outside, root / "link_to_outside");
    // The link needs the folder mixed to exist, so it is made after the file() calls that create
    // it. It leads to ten files that are ready to evict, so following it would raise the success
    // count of mixed from 1 to 11.
    fs::create_directory_symlink(root / "ten", root / "mixed" / "dirlink");
    // The string has to equal what FakeSystem builds for the path, id: plus the part below root,
    // or the refusal never matches.
    system->refuseEviction("id:mixed/refused.txt");
    fileprovider::Manager::installSystemConnection(system);
  }
  void TearDown() override { fileprovider::Manager::installSystemConnection(nullptr); }

  void file(const std::string& relative, Values values) {
    const auto path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "contents";
    if (!values.status) return;
    auto set = [&](const char* name, const char* value) {
      ASSERT_EQ(::setxattr(path.c_str(), name, value, std::strlen(value), 0), 0) << name;
    };
    set("user.orvane.downloadingStatus", values.status);
    set("user.orvane.isUploaded", values.uploaded);
    set("user.orvane.isUploading", values.uploading);
  }
  // Includes evictions that were refused, because FakeSystem records the call before it throws.
  // substr(6) drops the six characters of the prefix, so the entry evict id:one.txt becomes
  // id:one.txt.
  std::vector<std::string> evicted() const {
    std::vector<std::string> ids;
    for (const auto& call : system->calls()) {
      if (call.rfind("evict ", 0) == 0) ids.push_back(call.substr(6));
    }
    // Up to four evictions run side by side, so the recorded order can vary; sorting makes the
    // lists comparable.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Returns the first summary in the log, so a test that runs several evictions must clear the log
  // between them to see the latest.
  std::optional<std::string> summary() const {
    for (const auto& entry : log.entries()) {
      if (entry.message.rfind("evict done: ", 0) == 0) return entry.message;
    }
    return std::nullopt;
  }

  desktop::testing::TemporaryDirectory folder;
  // Members are initialized in the order declared: folder comes before the paths, root before
  // system, and system before manager. Keep that order when adding members.
  fs::path root = folder.path() / "Files";
  fs::path outside = folder.path() / "outside";
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>(root);
  std::shared_ptr<fileprovider::Manager> manager =
      std::make_shared<fileprovider::Manager>(fileprovider::Domain("127.0.0.1:1", "Orvane"), system);
  LogCapture log;
};

TEST_F(EvictionCoordinatorTest, EvictsWhatIsDownloadedAndUploadedAndCountsTheRest) {
  struct Case {
    std::string path;
    // "success failed dataless dirty unresolved metadataUnavailable", or
    // "rejected".
    std::string counts;
    std::vector<std::string> evicted;
  };
  std::vector<std::string> tenIDs;
  for (int i = 0; i < 10; ++i) tenIDs.push_back("id:ten/f" + std::to_string(i));
  // Must be in sorted order to equal what evicted() returns: id:mixed, id:one and then id:ten,
  // whose single digits sort as text the way they do as numbers.
  std::vector<std::string> all = {"id:mixed/old.txt", "id:mixed/refused.txt", "id:one.txt"};
  all.insert(all.end(), tenIDs.begin(), tenIDs.end());
  // For mixed, the eight entries split into old.txt evicted, refused.txt failed, cloud.txt,
  // noattrs.txt and dirlink dataless, dirty.txt and uploading.txt held back, and unresolved.txt
  // without an identifier. For the root, one.txt and the ten files raise success from 1 to 12, and
  // link_to_outside raises dataless from 3 to 4. The last path is given its length, 11, so that
  // the null character inside it is kept.
  const std::vector<Case> cases = {
      {"one.txt", "1 0 0 0 0 0", {"id:one.txt"}},
      {"/one.txt", "1 0 0 0 0 0", {"id:one.txt"}},  // a leading slash stays below the root
      {"ten/../one.txt", "1 0 0 0 0 0", {"id:one.txt"}},
      {"ten", "10 0 0 0 0 0", tenIDs},
      // Never downloaded and without values: dataless; the directory link
      // is a candidate of its own, not followed.
      {"mixed", "1 1 3 2 1 0", {"id:mixed/old.txt", "id:mixed/refused.txt"}},
      {".", "12 1 4 2 1 0", all},
      {"missing.txt", "0 0 0 0 0 1", {}},
      {"..", "rejected", {}},
      {"../outside", "rejected", {}},
      {"ten/../../outside", "rejected", {}},
      {"link_to_outside", "rejected", {}},
      {"link_to_outside/nonexistent", "rejected", {}},
      {std::string("one.txt\0/..", 11), "rejected", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    log.clear();
    system->clearCalls();
    EvictionCoordinator coordinator(manager);
    coordinator.evict(c.path);
    EXPECT_EQ(evicted(), c.evicted);
    std::string shown;
    for (char ch : c.path) shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
    if (c.counts == "rejected") {
      EXPECT_TRUE(log.contains("evict rejected: target escapes domain root (path=" + shown + ")"));
      EXPECT_EQ(summary(), std::nullopt);
      continue;
    }
    std::istringstream counts(c.counts);
    int s, f, d, u, r, m;
    counts >> s >> f >> d >> u >> r >> m;
    const std::string expected = "evict done: success=" + std::to_string(s) + " failed=" + std::to_string(f) +
                                 " skipped(dataless=" + std::to_string(d) + ", dirty/uploading=" + std::to_string(u) +
                                 ", unresolved=" + std::to_string(r) + ", metadataUnavailable=" + std::to_string(m) +
                                 ") elapsed=";
    ASSERT_TRUE(summary());
    EXPECT_EQ(summary()->substr(0, expected.size()), expected);
    EXPECT_TRUE(std::regex_match(summary()->substr(expected.size()), std::regex("[0-9]+\\.[0-9]s")));
    EXPECT_TRUE(log.contains("evict start: path=" + shown));
    if (f > 0) {
      EXPECT_TRUE(log.contains("evictItem failed: id:mixed/refused.txt: The item has changes that are not uploaded yet."));
    }
  }
}

TEST_F(EvictionCoordinatorTest, AtMostFourEvictionsRunAtOnceAndASecondRequestIsDropped) {
  system->holdEvictions(true);
  EvictionCoordinator coordinator(manager);
  std::thread first([&] { coordinator.evict("ten"); });
  // Each held eviction blocks its thread, so the count settles at four while six of the ten files
  // are still to come.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return system->waiting() == 4; }));
  // Evictions are still held, so this call returns here because the request is dropped; if it ran,
  // it would block before the release below.
  coordinator.evict("one.txt");
  EXPECT_TRUE(log.contains("evict skipped: already running (path=one.txt)"));
  // Must come before join(), as the first request cannot finish while its evictions are held.
  system->holdEvictions(false);
  first.join();
  EXPECT_EQ(system->maximumEvictionsInFlight(), 4u);
  EXPECT_EQ(system->count("evict "), 10u);
  EXPECT_EQ(system->count("evict id:one.txt"), 0u);
  // Idle again: the next request runs.
  coordinator.evict("one.txt");
  EXPECT_EQ(system->count("evict id:one.txt"), 1u);
}

TEST_F(EvictionCoordinatorTest, WithoutManagerOrRootNothingIsEvicted) {
  {
    EvictionCoordinator coordinator(manager);
    system->fail("visibleURL");
    coordinator.evict("one.txt");
    EXPECT_TRUE(log.contains("evict aborted: visibleURL failed on purpose (path=one.txt)"));
  }
  EvictionCoordinator orphan(manager);
  // Drops the fixture's reference. The coordinator is expected to find the manager gone, so it
  // must not keep it alive itself.
  manager.reset();
  orphan.evict("one.txt");
  EXPECT_TRUE(log.contains("evict aborted: manager is nil (path=one.txt)"));
  EXPECT_EQ(system->count("evict "), 0u);
}

TEST_F(EvictionCoordinatorTest, TheSummaryIsWrittenTheSameInEveryLocale) {
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "fr_FR.UTF-8")) {
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  }
  EvictionCoordinator coordinator(manager);
  coordinator.evict("one.txt");
  // The locale belongs to the whole process, so it is put back before the assertions, which may
  // leave the test early.
  std::setlocale(LC_ALL, "C");
  ASSERT_TRUE(summary());
  EXPECT_TRUE(std::regex_search(*summary(), std::regex("elapsed=[0-9]+\\.[0-9]s$")));
}

}  // namespace
}  // namespace orvane::testing
