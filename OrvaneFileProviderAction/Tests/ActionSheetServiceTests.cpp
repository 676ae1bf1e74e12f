// The authentication sheet across processes, on an X server with keys typed
// as a person would: orvane-fileproviderd shows it (one at a time) for a
// domain whose extension refuses for want of a signed-in user and logs how
// it ended, says once when there is no display, and
// `fileproviderctl action-ui HOST` shows it on demand.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include "OrvaneFileProvider/Tests/IntegrationSupport.h"
#include "TestSupport.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::runProcess;

template <typename F>
bool eventually(F condition, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ActionSheetServiceTest : public testing::EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    log_ = environment_->root() / "fileproviderd.log";
  }
  void TearDown() override { stopService(); }

  // Starts orvane-fileproviderd on `display` (none: without any).
  void startService(const std::optional<std::string>& display) {
    std::string command = "exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ";
    if (display) command += "DISPLAY=" + *display + " QT_QPA_PLATFORM=xcb ";
    command += std::string(FILEPROVIDERD_PATH) + " 2>>" + quoted(log_.string()) + " >/dev/null </dev/null & echo $!";
    pid_ = std::stoi(runProcess({"/bin/sh", "-c", command}).out);
    const auto socket = environment_->root() / "runtime" / "Orvane" / "fileproviderd.socket";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); })) << serviceLog();
  }
  void stopService() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    eventually([&] { return ::kill(pid_, 0) != 0; });
    pid_ = -1;
  }
  std::string serviceLog() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // The visible windows titled with the domain.
  std::size_t sheetsShown(const std::string& display) const {
    const auto found = runProcess({"env", "DISPLAY=" + display, "xdotool", "search", "--onlyvisible", "--name",
                                   "^" + host() + "$"});
    return count(found.out, "\n");
  }
  // (xdotool's own status is not read: it may complain about the window
  // that its key closed.)
  void typeInto(const std::string& display, const std::string& key) const {
    runProcess({"env", "DISPLAY=" + display, "timeout", "60", "xdotool", "search", "--sync", "--onlyvisible",
                "--name", "^" + host() + "$", "windowfocus", "--sync", "key", key});
  }

  std::filesystem::path log_;
  pid_t pid_ = -1;
};

bool haveXdotool(const std::string& display) {
  return runProcess({"env", "DISPLAY=" + display, "xdotool", "getmouselocation"}).status == 0;
}

TEST_F(ActionSheetServiceTest, ADomainWithoutSignInGetsOneSheetWhoseCancelIsLogged) {
  desktop::testing::VirtualDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed";
  if (!haveXdotool(x.display())) GTEST_SKIP() << "xdotool is not installed";
  // No one is signed in: the extension refuses with notAuthenticated.
  startService(x.display());
  ASSERT_EQ(ctl({"domain", "add", host()}).status, 0);
  ASSERT_TRUE(eventually([&] { return sheetsShown(x.display()) == 1; })) << serviceLog();
  // More refusals while it is up show no second sheet.
  EXPECT_EQ(ctl({"signal", host()}).status, 1);  // the pass asked for is refused
  EXPECT_EQ(ctl({"signal", host()}).status, 1);  // the pass asked for is refused
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sheetsShown(x.display()), 1u);

  typeInto(x.display(), "Escape");
  const std::string ended = "orvane-fileproviderd: the authentication sheet of " + host() +
                            " ended: cancelled (NSCocoaErrorDomain 3072)";
  ASSERT_TRUE(eventually([&] { return serviceLog().find(ended) != std::string::npos; })) << serviceLog();
  EXPECT_EQ(count(serviceLog(), ended), 1u);

  // The next refusal shows it again; the service stopping ends it.
  EXPECT_EQ(ctl({"signal", host()}).status, 1);  // the pass asked for is refused
  ASSERT_TRUE(eventually([&] { return sheetsShown(x.display()) == 1; })) << serviceLog();
  stopService();
  EXPECT_TRUE(eventually([&] { return sheetsShown(x.display()) == 0; }));
  EXPECT_NE(serviceLog().find("the authentication sheet of " + host() + " ended: dismissed"), std::string::npos)
      << serviceLog();
}

TEST_F(ActionSheetServiceTest, WithoutADisplayTheServiceSaysSoOnceAndGoesOn) {
  startService(std::nullopt);
  ASSERT_EQ(ctl({"domain", "add", host()}).status, 0);
  EXPECT_EQ(ctl({"signal", host()}).status, 1);  // the pass asked for is refused
  EXPECT_EQ(ctl({"signal", host()}).status, 1);  // the pass asked for is refused
  const std::string line = "orvane-fileproviderd: the authentication sheet of " + host() +
                           " is not shown: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  ASSERT_TRUE(eventually([&] { return serviceLog().find(line) != std::string::npos; })) << serviceLog();
  EXPECT_EQ(count(serviceLog(), line), 1u) << serviceLog();
  EXPECT_EQ(ctl({"domain", "list"}).status, 0);
}

TEST_F(ActionSheetServiceTest, ActionUIShowsTheSheetOnDemandAndPrintsHowItEnded) {
  desktop::testing::VirtualDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed";
  if (!haveXdotool(x.display())) GTEST_SKIP() << "xdotool is not installed";
  struct Case {
    std::string key;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"Escape", R"({"domain":")" + host() + R"(","outcome":"cancelled","error":{"domain":"NSCocoaErrorDomain","code":3072}})"},
      // Tab to the cancel button and press it.
      {"Tab Tab space", R"({"domain":")" + host() + R"(","outcome":"cancelled","error":{"domain":"NSCocoaErrorDomain","code":3072}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::promise<testing::ProcessResult> shown;
    auto result = shown.get_future();
    std::thread tool([&] {
      shown.set_value(runProcess({"env", "DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", FILEPROVIDERCTL_PATH,
                                  "action-ui", host()}));
    });
    std::vector<std::string> typing{"env", "DISPLAY=" + x.display(), "timeout", "60", "xdotool", "search", "--sync",
                                    "--onlyvisible", "--name", "^" + host() + "$", "windowfocus", "--sync", "key"};
    std::istringstream keys(c.key);
    for (std::string key; keys >> key;) typing.push_back(key);
    runProcess(typing);  // its status is not read (see typeInto)
    const auto printed = result.get();
    tool.join();
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out, c.printed + "\n");
  }
  const auto noDisplay = runProcess({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                     FILEPROVIDERCTL_PATH, "action-ui", host()});
  EXPECT_EQ(noDisplay.status, 1);
  EXPECT_EQ(noDisplay.err, "error: NSFileProviderErrorDomain -2001: The sheet of " + host() +
                               " is not shown: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n");
  EXPECT_EQ(runProcess({FILEPROVIDERCTL_PATH, "action-ui"}).status, 1);
}

}  // namespace
}  // namespace orvane
