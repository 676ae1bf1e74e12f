// Launch at login from the settings menu: the autostart entry written and
// removed, and the item's check mark read back from it.
#include <filesystem>
#include <fstream>

#include "HostFixture.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Desktop/Process.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using State = desktop::MenuItem::State;

// Keeps the autostart entry inside the test's own folder: XDG_CONFIG_HOME points to folder/config,
// so the entry of the user running the tests is neither read nor changed.
class LaunchAtLoginTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    config_ = std::make_unique<desktop::testing::ScopedEnvironment>("XDG_CONFIG_HOME", (folder.path() / "config").string());
    makeDelegate();
    settings_ = delegate().menus().settingsMenuItem->submenu();
    item_ = settings_->itemWithTag(0);
  }
  void TearDown() override {
    // The version override is static, so it is lifted here too, or a test that ends early would
    // leave version 12 to the tests after it.
    desktop::ProcessInfo::setOperatingSystemVersionForTesting(std::nullopt);
    config_.reset();
    HostTest::TearDown();
  }
  fs::path entry() const { return folder.path() / "config" / "autostart" / "com.halvendor.orvane.macos.desktop"; }

  std::unique_ptr<desktop::testing::ScopedEnvironment> config_;
  std::shared_ptr<desktop::Menu> settings_;
  std::shared_ptr<desktop::MenuItem> item_;
};

TEST_F(LaunchAtLoginTest, TheItemWritesAndRemovesTheAutostartEntry) {
  ASSERT_TRUE(item_);
  EXPECT_EQ(settings_->identifier(), "settingsMenu");
  settings_->update();
  EXPECT_EQ(item_->state(), State::off);

  item_->performAction();
  EXPECT_EQ(item_->state(), State::on);
  ASSERT_TRUE(fs::exists(entry()));
  std::ifstream in(entry());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos);
  EXPECT_NE(text.find("Exec="), std::string::npos);

  // The mark is read back from the entry each time the menu opens.
  item_->setState(State::off);
  // The mark was just set to off by hand, so only a read of the entry can turn it on again.
  settings_->update();
  EXPECT_EQ(item_->state(), State::on);
  // Switched off in the desktop's own settings: shown off.
  std::ofstream(entry(), std::ios::app) << "Hidden=true\n";
  // The file still exists here, so its presence alone does not make the mark on; the appended
  // Hidden=true counts as switched off.
  settings_->update();
  EXPECT_EQ(item_->state(), State::off);

  // The action goes by the mark shown: from off it wrote the entry above, from on it removes it.
  item_->setState(State::on);
  item_->performAction();
  EXPECT_EQ(item_->state(), State::off);
  EXPECT_FALSE(fs::exists(entry()));
  settings_->update();
  EXPECT_EQ(item_->state(), State::off);

  // A mixed mark changes nothing.
  item_->setState(State::mixed);
  item_->performAction();
  EXPECT_EQ(item_->state(), State::mixed);
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(LaunchAtLoginTest, OlderSystemsAndFailuresLeaveTheMarkAsItIs) {
  desktop::ProcessInfo::setOperatingSystemVersionForTesting(desktop::OperatingSystemVersion{12, 6, 0});
  item_->performAction();
  EXPECT_EQ(item_->state(), State::off);
  EXPECT_FALSE(fs::exists(entry()));
  // There is no entry at this point, so an update that read it back would turn the mark off; on
  // 12.6 it stays on.
  item_->setState(State::on);
  settings_->update();
  EXPECT_EQ(item_->state(), State::on);

  desktop::ProcessInfo::setOperatingSystemVersionForTesting(std::nullopt);
  // /dev/null is no directory, so nothing can be created below it, whatever rights the test runs
  // with.
  desktop::testing::ScopedEnvironment unwritable("XDG_CONFIG_HOME", "/dev/null/config");
  item_->setState(State::off);
  item_->performAction();
  EXPECT_EQ(item_->state(), State::off);
  EXPECT_FALSE(log.entries().empty());
}

}  // namespace
}  // namespace orvane::testing
