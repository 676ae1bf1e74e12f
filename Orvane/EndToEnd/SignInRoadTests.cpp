// The road from the sign-in window to the folder, from outside under Xvfb
// with keys typed into the real windows (xdotool): the tray application
// starts without a stored sign-in, the host, account and password are typed
// into its sign-in window, the one-time token into the two-step sheet, and
// the domain's folder is mounted and lists the root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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

  pid_t host_ = -1;
};

TEST_F(SignInRoadTest, APersonSignsInWithATokenAndReachesTheFolder) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE cannot be used here";
  if (runProcess({"sh", "-c", "command -v xdotool"}).status != 0) GTEST_SKIP() << "xdotool is not installed";
  desktop::testing::VirtualDisplay display;
  if (display.display().empty()) GTEST_SKIP() << "Xvfb is not installed";
  ::setenv("DISPLAY", display.display().c_str(), 1);
  ::unsetenv("QT_QPA_PLATFORM");
  const auto bin = environment_->root() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  ASSERT_EQ(emulator_->admin("POST", "/users/alice", R"({"twoFactor": "token"})").first, 200);

  std::vector<std::string> arguments{HOST_PROGRAM_PATH};
  std::vector<char*> argv{arguments[0].data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto out = (environment_->root() / "host.out").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_EQ(::posix_spawn(&host_, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The sign-in window opens with the focus in the host field.
  const std::string signIn = window("Sign In");
  ASSERT_FALSE(signIn.empty()) << hostLog();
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
  ASSERT_FALSE(sheet.empty()) << "windows: "
                              << runProcess({"sh", "-c",
                                             "for w in $(xdotool search --name .); do xdotool getwindowname $w; done"})
                                     .out
                              << hostLog();
  const auto token = nlohmann::json::parse(emulator_->admin("GET", "/users/alice/onetime-token").second).at("token");
  // Typed again while the sheet has not taken it: keys that arrive before
  // its field has the keyboard (on a loaded machine) go nowhere.
  const auto sent = [&] { return hostLog().find("hasOnetimeToken: true") != std::string::npos; };
  for (int attempt = 0; attempt < 5 && !sent(); ++attempt) {
    focus(sheet);
    keys(sheet, {"key", "--clearmodifiers", "ctrl+a"});
    keys(sheet, {"type", "--delay", "20", token.get<std::string>()});
    keys(sheet, {"key", "Return"});
    eventually(sent, 10s);
  }
  ASSERT_TRUE(sent()) << hostLog();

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

}  // namespace
}  // namespace orvane::testing
