// The road from the sign-in window to the folder, from outside under Xvfb
// with keys typed into the real windows (xdotool): the tray application
// starts without a stored sign-in, the host, account and password are typed
// into its sign-in window, the one-time token into the two-step sheet, and
// the domain's folder is mounted and lists the root.  Where the team
// restricts devices, the approval request is sent from the keyboard too, the
// administrator approves the computer through the emulator, and the waiting
// window goes on to the folder by itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "IntegrationSupport.h"
#include "TestSupport.h"

extern char** environ;

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool isMounted(const fs::path& folder) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    if (line.find(" " + folder.string() + " ") != std::string::npos && line.find("fuse.orvane") != std::string::npos) {
      return true;
    }
  }
  return false;
}

class SignInRoadTest : public EmulatorTest {
 protected:
  void TearDown() override {
    if (host_ > 0) {
      ::kill(host_, SIGKILL);
      ::waitpid(host_, nullptr, 0);
    }
    const auto lock = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "Orvane" / "fileproviderd.lock";
    const std::string pid = read(lock);
    if (!pid.empty()) {
      const pid_t service = static_cast<pid_t>(std::stol(pid));
      ::kill(service, SIGTERM);
      eventually([&] { return ::kill(service, 0) != 0; }, 30s);
    }
  }
  // The window whose title is `title`, once it is shown; empty when none comes.
  std::string window(const std::string& title) {
    std::string id;
    eventually(
        [&] {
          const auto found = runProcess({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
          id = found.out.substr(0, found.out.find('\n'));
          return found.status == 0 && !id.empty();
        },
        60s);
    return id;
  }
  // The windows titled `title` shown now.
  std::set<std::string> shown(const std::string& title) {
    std::set<std::string> ids;
    std::istringstream found(runProcess({"xdotool", "search", "--onlyvisible", "--classname", "."}).out);
    for (std::string id; std::getline(found, id);) {
      if (runProcess({"xdotool", "getwindowname", id}).out == title + "\n") ids.insert(id);
    }
    return ids;
  }
  // A window titled `title` that is none of `others`, once it is shown.
  std::string newWindow(const std::string& title, const std::set<std::string>& others) {
    std::string id;
    eventually(
        [&] {
          for (const auto& candidate : shown(title)) {
            if (!others.count(candidate)) id = candidate;
          }
          return !id.empty();
        },
        60s);
    return id;
  }
  void keys(const std::string& window, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.insert(command.begin() + 2, {"--window", window});
    const auto result = runProcess(command);
    ASSERT_EQ(result.status, 0) << result.err;
  }
  // Gives the window the keyboard (no window manager runs here), once it
  // takes it: keys sent before would go to the window that had it.
  void focus(const std::string& window) {
    EXPECT_TRUE(eventually(
        [&] {
          runProcess({"xdotool", "windowfocus", "--sync", window});
          const auto focused = runProcess({"xdotool", "getwindowfocus"}).out;
          return focused.substr(0, focused.find('\n')) == window;
        },
        20s));
  }
  std::string hostLog() const { return read(environment_->root() / "state" / "Orvane" / "Logs" / "host-app.log"); }
  std::string windowNames() {
    return runProcess({"sh", "-c", "for w in $(xdotool search --onlyvisible --name .); do xdotool getwindowname $w; done"})
        .out;
  }

  // Skips where FUSE, xdotool or Xvfb is missing; otherwise starts the tray
  // application without a stored sign-in on a display of its own.
  bool startHost() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      skipReason_ = "FUSE cannot be used here";
      return false;
    }
    if (runProcess({"sh", "-c", "command -v xdotool"}).status != 0) {
      skipReason_ = "xdotool is not installed";
      return false;
    }
    display_.emplace();
    if (display_->display().empty()) {
      skipReason_ = "Xvfb is not installed";
      return false;
    }
    ::setenv("DISPLAY", display_->display().c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");
    const auto bin = environment_->root() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

    std::vector<std::string> arguments{HOST_PROGRAM_PATH};
    std::vector<char*> argv{arguments[0].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto out = (environment_->root() / "host.out").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int spawned = ::posix_spawn(&host_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    return spawned == 0;
  }

  // Types the host, account and password into the sign-in window, then the
  // one-time token the service asks for into the two-step sheet.  Answers the
  // sign-in window.
  std::string signInWithToken() {
    // The sign-in window opens with the focus in the host field.
    const std::string signIn = window("Sign In");
    EXPECT_FALSE(signIn.empty()) << hostLog();
    if (signIn.empty()) return "";
    focus(signIn);
    keys(signIn, {"key", "--clearmodifiers", "ctrl+a"});
    keys(signIn, {"type", "--delay", "20", host()});
    keys(signIn, {"key", "Tab"});
    keys(signIn, {"type", "--delay", "20", "alice"});
    keys(signIn, {"key", "Tab"});
    keys(signIn, {"type", "--delay", "20", "wonderland"});
    keys(signIn, {"key", "Return"});

    // The service asks for a token: the two-step sheet takes it.
    const std::string sheet = window("Two-Step Verification");
    EXPECT_FALSE(sheet.empty()) << "windows: " << windowNames() << hostLog();
    if (sheet.empty()) return "";
    // Typed again while the sheet has not taken it: keys that arrive before
    // its field has the keyboard (on a loaded machine) go nowhere.
    const auto token = nlohmann::json::parse(emulator_->admin("GET", "/users/alice/onetime-token").second).at("token");
    const auto sent = [&] { return hostLog().find("hasOnetimeToken: true") != std::string::npos; };
    for (int attempt = 0; attempt < 5 && !sent(); ++attempt) {
      focus(sheet);
      keys(sheet, {"key", "--clearmodifiers", "ctrl+a"});
      keys(sheet, {"type", "--delay", "20", token.get<std::string>()});
      keys(sheet, {"key", "Return"});
      eventually(sent, 10s);
    }
    EXPECT_TRUE(sent()) << hostLog();
    if (!sent()) return "";
    return signIn;
  }

  // The domain's folder is mounted and lists the root; then the application quits cleanly.
  void expectTheFolderAndQuit() {
    const fs::path files = environment_->root() / "data" / "Orvane" / "FileProvider" / host() / "Files";
    ASSERT_TRUE(eventually([&] { return isMounted(files); }, 60s)) << hostLog();
    std::vector<std::string> root;
    for (const auto& entry : fs::directory_iterator(files)) root.push_back(entry.path().filename().string());
    std::sort(root.begin(), root.end());
    EXPECT_EQ(root, (std::vector<std::string>{"Handbook", "My Folder", "Sales"}));
    // The folder can be mounted before the launch call has returned and logged.
    EXPECT_TRUE(eventually([&] { return hostLog().find("File provider extension launched") != std::string::npos; }, 30s))
        << hostLog();

    ::kill(host_, SIGTERM);
    int exit = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(host_, &exit, WNOHANG) == host_; }, 60s));
    host_ = -1;
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0);
  }

  pid_t host_ = -1;
  std::string skipReason_;
  std::optional<desktop::testing::VirtualDisplay> display_;
};

TEST_F(SignInRoadTest, APersonSignsInWithATokenAndReachesTheFolder) {
  ASSERT_EQ(emulator_->admin("POST", "/users/alice", R"({"twoFactor": "token"})").first, 200);
  if (!startHost()) {
    if (HasFailure()) return;
    GTEST_SKIP() << skipReason_;
  }
  ASSERT_FALSE(signInWithToken().empty());
  expectTheFolderAndQuit();
}

TEST_F(SignInRoadTest, WhereTheTeamRestrictsDevicesAPersonAsksForApprovalAndReachesTheFolderOnceApproved) {
  // This computer has an identifier to register.
  const fs::path settingsFile = std::getenv("ORVANE_BACKENDS_FILE");
  auto settings = nlohmann::json::parse(std::ifstream(settingsFile));
  settings["machineIDKey"] = "0123456789abcdef0123456789abcdef";
  std::ofstream(settingsFile) << settings.dump();
  ASSERT_EQ(emulator_->admin("POST", "/users/alice", R"({"twoFactor": "token"})").first, 200);
  ASSERT_EQ(emulator_->admin("POST", "/enterprise", R"({"deviceRestriction": true})").first, 200);
  if (!startHost()) {
    if (HasFailure()) return;
    GTEST_SKIP() << skipReason_;
  }
  // The alerts are titled like the status window, there from the start.
  ASSERT_FALSE(window("Sign In").empty()) << hostLog();
  const auto others = shown("Orvane");
  const std::string signIn = signInWithToken();
  ASSERT_FALSE(signIn.empty());

  // The device is not registered: the window says so, and Return dismisses
  // the alert, which leaves the request screen.
  ASSERT_TRUE(eventually([&] { return hostLog().find("sink received: notRegistered") != std::string::npos; }, 60s))
      << hostLog();
  const auto registrations = [&] {
    auto answer = nlohmann::json::parse(emulator_->admin("GET", "/devices").second, nullptr, false);
    return answer.is_array() ? answer : nlohmann::json::array();
  };
  // (A window that goes away as it is found was some other passing one.)
  auto passed = others;
  bool dismissed = false;
  for (int attempt = 0; attempt < 5 && !dismissed; ++attempt) {
    const std::string alert = newWindow("Orvane", passed);
    ASSERT_FALSE(alert.empty()) << "windows: " << windowNames() << hostLog();
    runProcess({"xdotool", "windowfocus", "--sync", alert});
    // (The key's release may find the alert gone already: xdotool then fails.)
    runProcess({"xdotool", "key", "--window", alert, "Return"});
    dismissed = eventually([&] { return !registrations().empty() || !shown("Orvane").count(alert); }, 10s);
    passed.insert(alert);
  }
  ASSERT_TRUE(dismissed) << hostLog();

  // Return on the request screen sends the registration; the waiting
  // screen follows.  (A Return typed before the screen is in the window is
  // typed again.)
  eventually([&] { return !registrations().empty(); }, 3s);
  if (registrations().empty()) focus(signIn);
  for (int attempt = 0; attempt < 5 && registrations().empty(); ++attempt) {
    keys(signIn, {"key", "Return"});
    eventually([&] { return !registrations().empty(); }, 10s);
  }
  const auto waiting = registrations();
  ASSERT_EQ(waiting.size(), 1u) << waiting.dump() << hostLog();
  EXPECT_EQ(waiting[0].at("login"), "alice");
  EXPECT_EQ(waiting[0].at("state"), "awaitingApproval");
  ASSERT_TRUE(eventually([&] { return hostLog().find("sink received: awaitingApproval") != std::string::npos; }, 30s))
      << hostLog();
  EXPECT_EQ(hostLog().find("File provider extension launched"), std::string::npos);

  // The administrator approves; the waiting screen's next check (every ten
  // seconds) finds it and the domain is launched.
  const auto id = waiting[0].at("id").is_string() ? waiting[0].at("id").get<std::string>() : waiting[0].at("id").dump();
  ASSERT_EQ(emulator_->admin("POST", "/devices/" + id + "/approve").first, 200);
  ASSERT_TRUE(eventually([&] { return hostLog().find("File provider extension launched") != std::string::npos; }, 40s))
      << hostLog();
  EXPECT_NE(hostLog().find("sink received: approved"), std::string::npos) << hostLog();
  expectTheFolderAndQuit();
}

}  // namespace
}  // namespace orvane::testing
