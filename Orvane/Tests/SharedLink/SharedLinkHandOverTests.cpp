// The file manager's road to a shared link, across processes on an X
// server: the desktop entry's action starts a second `orvane
// --create-shared-link FILE...`, which hands the files to the running host
// and ends; the host shows the description window the first time (closed
// here with the keyboard), then the direct shared-link window.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "TestSupport.h"

// POSIX leaves it to the program to declare this variable. Child copies from it each entry that a
// test's own list does not replace.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so the polling functions below may start
// before their file exists.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child process with its environment; SIGKILLed when still running at the end.
class Child {
 public:
  // The arguments come by value because posix_spawnp takes pointers to writable characters, which
  // must stay valid until the call returns.
  Child(std::vector<std::string> args, const std::vector<std::string>& environment, std::string output = "") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env_ = environment;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      // The compared prefix includes the equals sign: an inherited "DISPLAY=:0" gives "DISPLAY=",
      // which cannot match a longer name that merely begins with DISPLAY.
      for (const auto& mine : environment) replaced |= mine.rfind(entry.substr(0, entry.find('=') + 1), 0) == 0;
      if (!replaced) env_.push_back(entry);
    }
    // The pointers are taken only now that env_ is complete, since a later push_back could move
    // the strings.
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes to the file. Truncating it on each start lets findWindow use one
    // scratch file again and again.
    if (!output.empty()) posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // A test that leaves early at an ASSERT thus leaves no process behind, and waitpid collects the
  // killed child. Once wait() has collected it, its number may belong to another process, hence
  // the check of exited_.
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int number) { ::kill(pid_, number); }
  // Polls, because waitpid has no timeout. A child ended by a signal gives 128 plus its number, as
  // in a shell: SIGTERM, 15, gives 143. An empty result means it had not ended in time.
  std::optional<int> wait(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::vector<std::string> env_;
};

bool waitForText(const std::filesystem::path& file, const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readAll(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The X window of that name, found with xdotool; empty when none in time.
std::string findWindow(const std::vector<std::string>& environment, const std::string& name,
                       const std::filesystem::path& scratch, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The name becomes an anchored regular expression, so a longer title that contains it does not
    // match.
    Child search({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}, environment, scratch.string());
    search.wait(10s);
    std::string found = readAll(scratch);
    // With several matches the first line counts: "123\n456\n" gives "123". Output without a line
    // end, or with an empty first line, counts as nothing found.
    if (auto end = found.find('\n'); end != std::string::npos && end > 0) return found.substr(0, end);
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

TEST(SharedLinkHandOverTests, TheDesktopEntrysActionOpensTheDirectWindowInTheRunningHost) {
  desktop::testing::VirtualDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed";
  if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  desktop::testing::TemporaryDirectory root;
  // These must exist before the host starts. The runtime directory then gets mode 0700, which the
  // XDG specification asks for.
  for (const char* sub : {"run", "data", "state", "config"}) std::filesystem::create_directories(root.path() / sub);
  ::chmod((root.path() / "run").c_str(), 0700);
  const std::vector<std::string> environment{
      "DISPLAY=" + x.display(),
      "QT_QPA_PLATFORM=xcb",
      "XDG_RUNTIME_DIR=" + (root.path() / "run").string(),
      "XDG_DATA_HOME=" + (root.path() / "data").string(),
      "XDG_STATE_HOME=" + (root.path() / "state").string(),
      "XDG_CONFIG_HOME=" + (root.path() / "config").string(),
      "ORVANE_BACKENDS_FILE=" + (root.path() / "config" / "none.json").string(),
  };
  const auto logFile = root.path() / "state" / "Orvane" / "Logs" / "host-app.log";
  const auto hostOutput = root.path() / "host-output.txt";
  Child host({ORVANE_HOST_PROGRAM}, environment, hostOutput.string());
  // The second process must not start before the host is up, as it has to find a running one.
  ASSERT_TRUE(waitForText(logFile, "Status item shown in a window of its own", 60s)) << readAll(logFile);
  const std::string entry = readAll(root.path() / "data" / "applications" / "com.halvendor.orvane.macos.desktop");
  EXPECT_NE(entry.find("[Desktop Action create-shared-link]\nName=Create a shared link\n"), std::string::npos) << entry;
  // %F stands for all the selected files at once, and has to be outside the quotes to be expanded.
  EXPECT_NE(entry.find("--create-shared-link\" %F"), std::string::npos) << entry;

  const auto first = root.path() / "b report.txt";
  const auto second = root.path() / "a.txt";
  std::ofstream(first) << "b";
  std::ofstream(second) << "a";
  Child action({ORVANE_HOST_PROGRAM, "--create-shared-link", first.string(), second.string()}, environment);
  // Had the second process become a host itself, it would still be running and wait() would return
  // no value, which is unequal to 0.
  EXPECT_EQ(action.wait(60s), 0);

  // The description window, the first time; Return presses its Close.
  const auto scratch = root.path() / "xdotool.txt";
  const std::string description = findWindow(environment, "Create a shared link", scratch, 60s);
  ASSERT_FALSE(description.empty()) << readAll(logFile);
  // The key press names no window and goes to the one with the focus, so focusing has to finish
  // first.
  Child focus({"xdotool", "windowfocus", "--sync", description}, environment);
  focus.wait(10s);
  Child key({"xdotool", "key", "Return"}, environment);
  key.wait(10s);
  // Then the shared-link window for the files; its draft cannot be made
  // here (no service), which it logs.
  EXPECT_FALSE(findWindow(environment, "Create Shared Link", scratch, 60s).empty()) << readAll(logFile);
  EXPECT_TRUE(waitForText(hostOutput, "init(coder:) called", 30s));
  EXPECT_TRUE(waitForText(logFile, "CreateSharedLinkViewController", 30s)) << readAll(logFile);

  host.signal(SIGTERM);
  // Zero shows that the host shut down by itself on the signal; being killed by it would give 143.
  EXPECT_EQ(host.wait(60s), 0);
}

}  // namespace
