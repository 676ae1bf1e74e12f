// The logger's entries, its rotated files and where each process writes.
#include <gtest/gtest.h>

#include "Common/AppLog.h"
#include "Common/Bundle.h"
#include "Common/RotatableLogStore.h"
#include "TestSupport.h"

namespace orvane {
namespace {

using testing::ScopedEnvironment;
using testing::TemporaryDirectory;
using testing::readFile;

// Checks the log from three sides: the entries captured in memory, the file each process writes,
// and the rotation of those files. The fixture points XDG_STATE_HOME at a temporary folder, so its
// tests read real files under Orvane/Logs there. AppLog objects only pass entries on; the files
// belong to the one shared RotatableLogStore, which is reset after the variable changes so that it
// looks its folder up again.
class LogFiles : public ::testing::Test {
 protected:
  LogFiles() : state_("XDG_STATE_HOME", dir_.path().string()) { RotatableLogStore::shared().reset(); }
  ~LogFiles() override {
    // The store and the bundle identifier are shared by the whole process, so a size or identifier
    // left behind would change the files of later tests.
    auto& store = RotatableLogStore::shared();
    store.setRotationSize(std::nullopt);
    store.reset();
    Bundle::setIdentifier(Bundle::hostIdentifier);
  }
  std::filesystem::path logs() const { return dir_.path() / "Orvane" / "Logs"; }

  // Declared before state_, whose initialiser needs its path. Destruction runs in reverse, so the
  // variable is restored before the folder goes.
  TemporaryDirectory dir_;
  ScopedEnvironment state_;
};

TEST(AppLogEntries, CarryLevelCategoryAndTheCallersPlace) {
  LogCapture capture;
  AppLog logger("Extension");
  // Must stay directly above the notice call: the entry is expected to carry the line of the
  // caller, not one inside the logger.
  const auto line = __LINE__ + 1;
  logger.notice("anchor update rejected");
  logger.fault("Could not get manager");
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, LogLevel::notice);
  EXPECT_EQ(entries[0].category, "Extension");
  EXPECT_EQ(entries[0].message, "anchor update rejected");
  EXPECT_EQ(entries[0].line, line);
  EXPECT_NE(entries[0].file.find("LogTests.cpp"), std::string::npos);
  EXPECT_NE(entries[0].function.find("TestBody"), std::string::npos);
  EXPECT_EQ(entries[1].level, LogLevel::fault);
  const auto text = formatLogLine(entries[0]);
  EXPECT_NE(text.find(" notice [Extension] anchor update rejected (LogTests.cpp:"), std::string::npos) << text;
}

TEST_F(LogFiles, EachProcessWritesItsOwnFileWithOneLinePerEntry) {
  AppLog logger("Model");
  logger.info("first\nsecond");
  Bundle::setIdentifier(Bundle::fileProviderIdentifier);
  logger.error("from the extension");
  const auto host = readFile(logs() / "host-app.log");
  const auto extension = readFile(logs() / "extension.log");
  EXPECT_NE(host.find("first second"), std::string::npos) << "a newline must not split an entry";
  EXPECT_EQ(host.find("from the extension"), std::string::npos);
  EXPECT_NE(extension.find("error [Model] from the extension"), std::string::npos);
  // The mask drops the file type and leaves the permission bits, which must be exactly 0700.
  EXPECT_EQ(std::filesystem::status(logs()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(RotatableLogStore::shared().logsDirectory(), logs());
}

TEST_F(LogFiles, RotationKeepsTwoOlderGenerationsAndNoMore) {
  auto& store = RotatableLogStore::shared();
  store.setRotationSize(400);
  AppLog logger("Rotation");
  for (int i = 0; i < 40; ++i) logger.info("line " + std::to_string(i));
  ASSERT_TRUE(std::filesystem::exists(logs() / "host-app.log"));
  ASSERT_TRUE(std::filesystem::exists(logs() / "host-app.log.1"));
  ASSERT_TRUE(std::filesystem::exists(logs() / "host-app.log.2"));
  EXPECT_FALSE(std::filesystem::exists(logs() / "host-app.log.3"));
  for (const char* name : {"host-app.log", "host-app.log.1", "host-app.log.2"})
    EXPECT_LE(std::filesystem::file_size(logs() / name), 400u) << name;
  // The newest line is in the current file; older ones moved down in order.
  EXPECT_NE(readFile(logs() / "host-app.log").find("line 39"), std::string::npos);
  const auto previous = readFile(logs() / "host-app.log.1");
  const auto older = readFile(logs() / "host-app.log.2");
  auto firstNumber = [](const std::string& text) { return std::stoi(text.substr(text.find("line ") + 5)); };
  EXPECT_LT(firstNumber(older), firstNumber(previous));
  EXPECT_EQ(readFile(logs() / "host-app.log").find("line 0 "), std::string::npos);
}

TEST_F(LogFiles, AFileRotatedByAnotherWriterIsReopened) {
  AppLog logger("Reopen");
  logger.info("before");
  // A rename does not affect open descriptors: a store that kept writing through its old one would
  // add "after" to host-app.log.1.
  std::filesystem::rename(logs() / "host-app.log", logs() / "host-app.log.1");
  logger.info("after");
  EXPECT_NE(readFile(logs() / "host-app.log").find("after"), std::string::npos);
  EXPECT_EQ(readFile(logs() / "host-app.log.1").find("after"), std::string::npos);
}

TEST_F(LogFiles, NoDirectoryMeansNoFileAndNoFailure) {
  // The state folder is made a regular file, so no directory can be created below it.
  ScopedEnvironment noState("XDG_STATE_HOME", (dir_.path() / "file").string());
  testing::writeFile(dir_.path() / "file", "not a folder");
  RotatableLogStore::shared().reset();
  EXPECT_FALSE(RotatableLogStore::shared().logsDirectory());
  EXPECT_NO_THROW(AppLog("X").info("dropped"));
}

}  // namespace
}  // namespace orvane
