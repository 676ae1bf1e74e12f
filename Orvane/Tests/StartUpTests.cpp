// The program itself on an X server without a system tray: it starts, shows
// its status window, hands a second start's documents to the running
// instance (or ends with status 1 when they do not fit), and quits cleanly
// on SIGTERM through the terminate-later answer; started by an archive, it
// extracts it through the service beside it, or is cancelled from the
// keyboard, and ends with status 0 either way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "TestSupport.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// A file that does not exist yet reads as an empty string, which lets waitForText() poll a log
// before the program has created it.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Program {
 public:
  Program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
          bool isHost = true) {
    std::vector<std::string> args;
    if (isHost) args.push_back(ORVANE_HOST_PROGRAM);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env_ = environment;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& mine : environment) replaced |= mine.rfind(name + "=", 0) == 0;
      if (!replaced) env_.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int number) { ::kill(pid_, number); }
  // The exit status, or none when it did not end in time.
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

// Runs a tool without a shell; true when it exited 0.
bool run(std::vector<std::string> arguments, const std::vector<std::string>& environment = {}) {
  Program tool(arguments, environment, /*isHost=*/false);
  return tool.wait(60s) == 0;
}

bool waitForText(const std::filesystem::path& file, const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readAll(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(StartUpTests, OnAnXServerWithoutTrayTheHostShowsItsWindowAndQuitsCleanly) {
  desktop::testing::VirtualDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed";
  desktop::testing::TemporaryDirectory root;
  for (const char* sub : {"run", "data", "state", "config"}) {
    std::filesystem::create_directories(root.path() / sub);
  }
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

  Program host({}, environment);
  ASSERT_TRUE(waitForText(logFile, "Status item shown in a window of its own", 60s)) << readAll(logFile);
  EXPECT_TRUE(waitForText(logFile, "isAuthenticated: false", 30s));
  // On X the global shortcut is grabbed.
  EXPECT_EQ(readAll(logFile).find("Global shortcut not registered"), std::string::npos) << readAll(logFile);
  EXPECT_TRUE(std::filesystem::exists(root.path() / "data" / "applications" / "com.halvendor.orvane.macos.desktop"));

  // A second start hands its document over and ends.
  const auto document = root.path() / "notes.txt";
  std::ofstream(document) << "x";
  Program second({document.string()}, environment);
  EXPECT_EQ(second.wait(60s), 0);
  EXPECT_TRUE(waitForText(logFile, "url: file://" + document.string(), 30s)) << readAll(logFile);
  // One the channel cannot take whole hands over what fits and ends with
  // status 1; it never runs as a second instance.
  std::vector<std::string> links;
  for (int i = 0; i < 65; ++i) links.push_back("orvane://handed/" + std::to_string(i));
  Program tooMany(links, environment);
  EXPECT_EQ(tooMany.wait(60s), 1);
  EXPECT_TRUE(waitForText(logFile, "url: orvane://handed/0", 30s)) << readAll(logFile);

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(60s), 0);
  const std::string log = readAll(logFile);
  const auto later = log.find("NSApplication.TerminateReply.terminateLater");
  ASSERT_NE(later, std::string::npos) << log;
  EXPECT_NE(log.find("applicationWillTerminate", later), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(root.path() / "run" / "orvane" / "host.socket"));
}

// The private folders of one run of the program on a display.
struct Session {
  explicit Session(const std::string& display) {
    for (const char* sub : {"run", "data", "state", "config"}) {
      std::filesystem::create_directories(root.path() / sub);
    }
    ::chmod((root.path() / "run").c_str(), 0700);
    environment = {
        "DISPLAY=" + display,
        "QT_QPA_PLATFORM=xcb",
        "XDG_RUNTIME_DIR=" + (root.path() / "run").string(),
        "XDG_DATA_HOME=" + (root.path() / "data").string(),
        "XDG_STATE_HOME=" + (root.path() / "state").string(),
        "XDG_CONFIG_HOME=" + (root.path() / "config").string(),
        "ORVANE_BACKENDS_FILE=" + (root.path() / "config" / "none.json").string(),
        "ORVANE_DESKTOP_RECORDING=" + (root.path() / "desktop.jsonl").string(),
    };
  }
  std::filesystem::path log() const { return root.path() / "state" / "Orvane" / "Logs" / "host-app.log"; }
  std::string desktop() const { return readAll(root.path() / "desktop.jsonl"); }

  desktop::testing::TemporaryDirectory root;
  std::vector<std::string> environment;
};

TEST(StartUpTests, AnArchiveStartsTheHostWhichExtractsItOrIsCancelledFromTheKeyboardAndEnds) {
  desktop::testing::VirtualDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed";
  if (!run({"xdotool", "getmouselocation"}, {"DISPLAY=" + x.display()})) GTEST_SKIP() << "xdotool is not installed";
  Session session(x.display());
  const auto source = session.root.path() / "source" / "photos";
  std::filesystem::create_directories(source);
  std::ofstream(source / "a.txt") << "hello\n";
  std::ofstream(source / "b.bin") << std::string(1 << 20, 'b');
  const auto archive = session.root.path() / "photos.orvanezip";
  ASSERT_TRUE(run({"tar", "--format=ustar", "-C", (session.root.path() / "source").string(), "-cf", archive.string(),
                   "photos"}));

  // Extracted, the folder revealed, and the process ends by itself.
  {
    Program host({archive.string()}, session.environment);
    EXPECT_EQ(host.wait(60s), 0) << readAll(session.log());
    EXPECT_EQ(readAll(session.root.path() / "photos" / "photos" / "a.txt"), "hello\n");
    EXPECT_NE(session.desktop().find("\"paths\":[\"" + (session.root.path() / "photos").string() + "\"]"),
              std::string::npos)
        << session.desktop();
  }
  std::filesystem::remove_all(session.root.path() / "photos");

  // Held open, so that the window waits for the service: a second archive
  // is handed over and ignored, and Escape typed into the window cancels.
  const auto other = session.root.path() / "other.orvanezip";
  std::filesystem::copy_file(archive, other);
  ::signal(SIGIO, SIG_IGN);
  const int held = ::open(archive.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::fcntl(held, F_SETLEASE, F_WRLCK), 0);
  Program host({archive.string()}, session.environment);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (::fcntl(held, F_GETLEASE) == F_WRLCK && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  Program second({other.string()}, session.environment);
  EXPECT_EQ(second.wait(60s), 0);
  EXPECT_TRUE(waitForText(session.log(), "Ignored because we are currently unarchiving", 30s)) << readAll(session.log());
  EXPECT_TRUE(run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Orvane$", "windowfocus", "--sync",
                   "key", "Escape"},
                  {"DISPLAY=" + x.display()}));
  // The extraction goes on once the service has the cancel.
  EXPECT_TRUE(waitForText(session.log(), "OrvaneUnarchiver::cancelUnarchive", 60s)) << readAll(session.log());
  ::fcntl(held, F_SETLEASE, F_UNLCK);
  ::close(held);
  EXPECT_EQ(host.wait(60s), 0) << readAll(session.log());
  EXPECT_TRUE(waitForText(session.log(), "error: 240", 5s)) << readAll(session.log());
  EXPECT_FALSE(std::filesystem::exists(session.root.path() / "photos"));
  EXPECT_FALSE(std::filesystem::exists(session.root.path() / "other"));
}

}  // namespace

namespace {

TEST(StartUpTests, TheShortcutTypedOnTheDisplayOpensTheSearchPanelAndEscapeClosesIt) {
  desktop::testing::VirtualDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed";
  if (!run({"xdotool", "getmouselocation"}, {"DISPLAY=" + x.display()})) GTEST_SKIP() << "xdotool is not installed";
  Session session(x.display());
  Program host({}, session.environment);
  ASSERT_TRUE(waitForText(session.log(), "isAuthenticated: false", 60s)) << readAll(session.log());
  const std::vector<std::string> display{"DISPLAY=" + x.display()};
  ASSERT_TRUE(run({"xdotool", "key", "alt+super+j"}, display));
  // The panel opens without a domain (it says it cannot search yet).
  EXPECT_TRUE(run({"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Search in Orvane$"},
                  display));
  EXPECT_TRUE(waitForText(session.log(), "No file provider domain yet: nothing can be searched", 30s));
  // Escape closes it.  The panel takes the keyboard 100 ms after it opens,
  // showing itself again: a key typed before that is typed again.
  const auto shown = [&] { return run({"xdotool", "search", "--onlyvisible", "--name", "^Search in Orvane$"}, display); };
  bool closed = false;
  for (int attempt = 0; attempt < 5 && !closed; ++attempt) {
    run({"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Search in Orvane$", "windowfocus",
         "--sync", "key", "Escape"},
        display);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (shown() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(500ms);
    closed = !shown();
  }
  EXPECT_TRUE(closed);
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(60s), 0);
}

}  // namespace
