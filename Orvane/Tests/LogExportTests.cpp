// The log export: the copies under their export names, "INFO.txt", the
// failures, and the menu command's panel and alerts.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "Common/Bundle.h"
#include "Common/CommonError.h"
#include "Common/SharedContainerDefaults.h"
#include "HostFixture.h"
#include "Orvane/Sources/AppDelegate/LogExport.h"
#include "Platform/Desktop/OpenPanel.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a missing copy fails the comparison in the
// test and does not throw.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is on disk before the
// next line runs. An existing file is replaced.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A set, because a directory is listed in no particular order.
std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
  return found;
}

class LogExportTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The log folder is found through XDG_STATE_HOME, so the exports here read logs made by the
    // test and not those of the user.
    state_ = std::make_unique<desktop::testing::ScopedEnvironment>("XDG_STATE_HOME", (folder.path() / "state").string());
    logs_ = folder.path() / "state" / "Orvane" / "Logs";
    fs::create_directories(logs_);
    chosen_ = folder.path() / "chosen";
    fs::create_directories(chosen_);
  }
  void TearDown() override {
    // The presenter is static and may refer to local variables of the finished test, so it is
    // dropped before anything else.
    desktop::OpenPanel::setPresenterForTesting({});
    state_.reset();
    HostTest::TearDown();
  }

  std::unique_ptr<desktop::testing::ScopedEnvironment> state_;
  fs::path logs_;
  fs::path chosen_;
};

// Generations that are missing are skipped without an error, and INFO.txt is written even when
// there is no log at all.
TEST_F(LogExportTest, TheGenerationsThatExistAreCopiedUnderTheirExportNames) {
  struct Case {
    std::vector<std::string> present;
    std::set<std::string> copies;
  };
  const std::vector<Case> cases = {
      {{}, {"INFO.txt"}},
      {{"host-app.log", "extension.log"}, {"INFO.txt", "orvane-host-app.log", "orvane-extension.log"}},
      {{"host-app.log", "host-app.log.1", "host-app.log.2", "extension.log", "extension.log.1", "extension.log.2"},
       {"INFO.txt", "orvane-host-app.log", "orvane-host-app.1.log", "orvane-host-app.2.log", "orvane-extension.log",
        "orvane-extension.1.log", "orvane-extension.2.log"}},
      {{"extension.log.2"}, {"INFO.txt", "orvane-extension.2.log"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(round);
    // Clears the logs of the previous round; the folder itself stays.
    for (const auto& entry : fs::directory_iterator(logs_)) fs::remove(entry.path());
    for (const auto& name : c.present) write(logs_ / name, "lines of " + name + "\n");
    // A new target for each round, as copyLogFiles creates the folder itself and throws if it is
    // already there.
    const auto target = chosen_ / ("export-" + std::to_string(round++));
    copyLogFiles(target);
    EXPECT_EQ(names(target), c.copies);
    for (const auto& name : c.present) {
      std::string copy = "orvane-" + name;
      // A rotated log has a dot as its last but one character. The last six characters are cut off
      // and the number goes before the ending: host-app.log.1 becomes host-app, then
      // orvane-host-app.1.log. In host-app.log that character is an o, so the name only gets the
      // prefix.
      if (name.size() > 4 && name.substr(name.size() - 2, 1) == ".") {
        copy = "orvane-" + name.substr(0, name.size() - 6) + "." + name.back() + ".log";
      }
      EXPECT_EQ(read(target / copy), "lines of " + name + "\n") << copy;
    }
  }
}

TEST_F(LogExportTest, TheSummaryNamesVersionSystemAndHost) {
  const Date exportedAt = dateFromISO8601("2026-01-31T05:06:07.089Z").value();
  // The expected text lies next to the folder of migration fixtures, not in it.
  const std::string golden = read(fs::path(ORVANE_MIGRATION_FIXTURES).parent_path() / "INFO.txt.golden");
  auto expected = [&](const std::string& domain) {
    std::string text = golden;
    // Replaces the first occurrence only. If a placeholder is missing from the golden file, find
    // gives npos and replace throws, so the test fails.
    auto replace = [&](const std::string& from, const std::string& to) { text.replace(text.find(from), from.size(), to); };
    replace("@VERSION@", Bundle::version());
    replace("@BUILD@", Bundle::build());
    replace("@OS@", operatingSystemVersionString());
    replace("@DOMAIN@", domain);
    return text;
  };
  EXPECT_EQ(logExportSummary(exportedAt, std::nullopt), expected("N/A"));
  EXPECT_EQ(logExportSummary(exportedAt, "127.0.0.1:8080"), expected("127.0.0.1:8080"));
  EXPECT_EQ(operatingSystemVersionString().find('\n'), std::string::npos);
}

TEST_F(LogExportTest, TheFolderNameIsTheLocalTimeAndTheVersionInAnyLocale) {
  // Tokyo is nine hours ahead of UTC: 15:06:07 on 31 January becomes 00:06:07 on 1 February, so a
  // name made from UTC would differ in the date as well.
  desktop::testing::ScopedEnvironment zone("TZ", "Asia/Tokyo");
  // Makes the C library take up the changed TZ for its local time conversions.
  tzset();
  const std::string name = logExportFolderName(dateFromISO8601("2026-01-31T15:06:07.089Z").value());
  EXPECT_EQ(name, "Orvane_2026-02-01_00-06-07.089_" + Bundle::version());
  unsetenv("TZ");
  tzset();
}

TEST_F(LogExportTest, FailuresLeaveWhatWasMadeAndWriteNoSummary) {
  // The folder exists already.
  fs::create_directories(chosen_ / "taken");
  // An existing folder is refused, so an export never mixes with files that were there before.
  EXPECT_THROW(copyLogFiles(chosen_ / "taken"), std::exception);

  // A generation that cannot be copied (a folder where the file should be):
  // the copies before it stay, no summary.
  write(logs_ / "host-app.log", "current\n");
  fs::create_directories(logs_ / "host-app.log.1");
  EXPECT_THROW(copyLogFiles(chosen_ / "partial"), std::exception);
  // The current log is copied before its older generations and the summary is written last, so its
  // absence marks an export that did not finish.
  EXPECT_EQ(names(chosen_ / "partial"), (std::set<std::string>{"orvane-host-app.log"}));

  // The log folder cannot be had: the new folder stays, empty.
  desktop::testing::ScopedEnvironment nowhere("XDG_STATE_HOME", "/dev/null/state");
  // Written out instead of EXPECT_THROW because the code of the error is checked too.
  try {
    copyLogFiles(chosen_ / "no-logs");
    ADD_FAILURE() << "no error";
  } catch (const CommonError& error) {
    EXPECT_EQ(error.code(), 4);
  }
  // The target is made before the log folder is looked up, which is why it exists although nothing
  // could be copied.
  EXPECT_TRUE(fs::is_directory(chosen_ / "no-logs"));
  EXPECT_TRUE(fs::is_empty(chosen_ / "no-logs"));
}

TEST_F(LogExportTest, TheMenuCommandAsksForAFolderAndSaysHowItEnded) {
  makeDelegate();
  std::vector<desktop::OpenPanel> panels;
  std::pair<desktop::OpenPanel::Response, std::vector<fs::path>> answer{desktop::OpenPanel::cancel, {}};
  // The answer is captured by reference, so assigning to it below changes what the next panel
  // returns. The panels are copied for the checks after the call.
  desktop::OpenPanel::setPresenterForTesting([&](const desktop::OpenPanel& panel, desktop::Window*) {
    panels.push_back(panel);
    return answer;
  });

  // Cancelled: nothing.
  delegate().exportLog();
  // Runs pending events, so an alert that was wrongly queued after the cancel would be seen.
  desktop::testing::spin();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].title, "Export Log");
  EXPECT_EQ(panels[0].message, "Choose a folder. A new subfolder will be created inside it for the exported logs.");
  EXPECT_EQ(panels[0].prompt, "Choose");
  EXPECT_TRUE(panels[0].canChooseDirectories);
  EXPECT_FALSE(panels[0].canChooseFiles);
  EXPECT_TRUE(panels[0].canCreateDirectories);
  EXPECT_TRUE(alerts.empty());
  EXPECT_TRUE(fs::is_empty(chosen_));

  // Confirmed: a new folder and "Export completed." with its path.
  write(logs_ / "extension.log", "extension\n");
  answer = {desktop::OpenPanel::ok, {chosen_}};
  delegate().exportLog();
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !alerts.empty(); }));
  ASSERT_EQ(names(chosen_).size(), 1u);
  // The folder is named after the time of the export, so its name is read from disk; the check
  // above makes sure that there is exactly one.
  const fs::path exported = chosen_ / *names(chosen_).begin();
  EXPECT_EQ(alerts[0].message, "Export completed.");
  EXPECT_EQ(alerts[0].informative, exported.string());
  EXPECT_EQ(alerts[0].style, desktop::Alert::Style::informational);
  EXPECT_TRUE(fs::exists(exported / "orvane-extension.log"));
  EXPECT_TRUE(log.contains("Completed: " + exported.string()));

  // A chosen folder that is gone by then: "Failed to export log." with the reason.
  alerts.clear();
  const fs::path readOnly = folder.path() / "gone";
  fs::create_directories(readOnly);
  // The chosen folder itself does not exist, so the new subfolder cannot be created in it.
  answer = {desktop::OpenPanel::ok, {readOnly / "missing-parent"}};
  delegate().exportLog();
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !alerts.empty(); }));
  EXPECT_EQ(alerts[0].message, "Failed to export log.");
  EXPECT_EQ(alerts[0].style, desktop::Alert::Style::critical);
  EXPECT_FALSE(alerts[0].informative.empty());

  // Confirmed without a folder.
  alerts.clear();
  // Confirmed with an empty list is handled apart from a failed export: the alert is the general
  // one, and the cause is found only in the log.
  answer = {desktop::OpenPanel::ok, {}};
  delegate().exportLog();
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !alerts.empty(); }));
  EXPECT_EQ(alerts[0].message, "An unexpected error has occurred");
  EXPECT_EQ(alerts[0].informative, "Please wait a few minutes and try again.");
  EXPECT_TRUE(log.contains("Failed to get parent url for log"));
}

}  // namespace
}  // namespace orvane::testing
