// The tray application from outside, under Xvfb: the dependent launch with
// a sign-in stored by fileproviderctl adds the domain on orvane-fileproviderd
// and its folder is mounted; a change made through the emulator reaches the
// folder by the working-set signal alone; the eviction link handed to the
// running instance drops a downloaded copy; SIGTERM removes the domain and
// keeps a file written just before.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "IntegrationSupport.h"
#include "TestSupport.h"

// Runs the real tray program as a child process and judges it by what can be seen from outside:
// the mount table, the files in the domain's folder, an extended attribute, the host's log and the
// emulator's answers. The fixture spawns the host and, after the test, ends it and the service.
// The test's stages (launch, remote change, eviction, quit) run in a fixed order and work on the
// same mounted folder. The programs run on their own time, so most conditions are polled against a
// deadline.
extern char** environ;

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tries the condition about every 100 ms and once more after the deadline, so one that comes true
// during the last sleep still counts. A running predicate is not interrupted and can outlast the
// timeout.
bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A file that cannot be opened reads as "", which lets callers poll logs that do not exist yet.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A missing file or attribute gives "", as does a value longer than the buffer. The kernel adds no
// terminator, so the returned size bounds the string.
std::string downloadingStatus(const fs::path& path) {
  char value[128];
  const ssize_t size = ::getxattr(path.c_str(), "user.orvane.downloadingStatus", value, sizeof value);
  return size < 0 ? std::string() : std::string(value, static_cast<size_t>(size));
}

bool isMounted(const fs::path& folder) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // The surrounding spaces match the path as a whole field: a mount at ".../Files2" does not
    // pass for ".../Files".
    if (line.find(" " + folder.string() + " ") != std::string::npos && line.find("fuse.orvane") != std::string::npos) {
      return true;
    }
  }
  return false;
}

class DependentLaunchTest : public EmulatorTest {
 protected:
  void TearDown() override {
    // Also runs after a failed assertion. The check matters beyond tidiness: kill with pid -1
    // would signal all processes this user may signal.
    if (host_ > 0) {
      ::kill(host_, SIGKILL);
      ::waitpid(host_, nullptr, 0);
    }
    // The service the host started on demand.
    const auto lock = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "Orvane" / "fileproviderd.lock";
    std::string pid = read(lock);
    if (!pid.empty()) {
      const pid_t service = static_cast<pid_t>(std::stol(pid));
      ::kill(service, SIGTERM);
      // The service is not spawned by this process, so it is not waited for with waitpid; signal 0
      // sends nothing and fails once the pid is gone.
      eventually([&] { return ::kill(service, 0) != 0; }, 30s);
    }
  }

  pid_t start(const std::vector<std::string>& arguments) {
    // The pointers refer to the strings in `arguments`, which outlive the spawn call. The first
    // must be a path, since posix_spawn does not search PATH.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto out = (environment_->root() / "host.out").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  std::string hostLog() const { return read(environment_->root() / "state" / "Orvane" / "Logs" / "host-app.log"); }

  pid_t host_ = -1;
};

TEST_F(DependentLaunchTest, TheTrayApplicationRunsTheDomainFromTheStoredSignIn) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE cannot be used here";
  desktop::testing::VirtualDisplay display;
  if (display.display().empty()) GTEST_SKIP() << "Xvfb is not installed";
  ::setenv("DISPLAY", display.display().c_str(), 1);
  ::unsetenv("QT_QPA_PLATFORM");
  // The desktop's file manager is not there: xdg-open only records.
  const auto bin = environment_->root() / "bin";
  fs::create_directories(bin);
  const auto opened = environment_->root() / "xdg-open.log";
  // The temporary stream closes at the end of the statement, so the script is complete before it
  // is made executable and run.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$@\" >>'" << opened.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  signIn();

  host_ = start({HOST_PROGRAM_PATH, "-ORVANE"});
  const fs::path files = environment_->root() / "data" / "Orvane" / "FileProvider" / host() / "Files";
  ASSERT_TRUE(eventually([&] { return isMounted(files); }, 60s)) << hostLog() << read(environment_->root() / "host.out");
  std::vector<std::string> root;
  for (const auto& entry : fs::directory_iterator(files)) root.push_back(entry.path().filename().string());
  // Directory iteration has no set order.
  std::sort(root.begin(), root.end());
  EXPECT_EQ(root, (std::vector<std::string>{"Handbook", "My Folder", "Sales"}));
  EXPECT_TRUE(eventually([&] { return read(opened).find("file://") != std::string::npos; }, 10s));

  // The working-set signal alone brings a change made elsewhere to a folder
  // listed already.
  const auto todo = files / "My Folder" / "todo.txt";
  ASSERT_FALSE(read(todo).empty());
  EXPECT_FALSE(fs::exists(files / "My Folder" / "Signalled.txt"));
  const auto [status, body] = emulator_->admin(
      "POST", "/items/files", R"({"parentId": "01", "name": "Signalled.txt", "content": "by the tray"})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_TRUE(eventually([&] { return fs::exists(files / "My Folder" / "Signalled.txt"); }, 45s));

  // The eviction link, handed to the running instance by a second start.
  EXPECT_EQ(downloadingStatus(todo), "NSURLUbiquitousItemDownloadingStatusCurrent");
  const auto second = runProcess({HOST_PROGRAM_PATH, "orvane://evict?path=My%20Folder/todo.txt"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(eventually([&] { return downloadingStatus(todo) == "NSURLUbiquitousItemDownloadingStatusNotDownloaded"; },
                         30s))
      << hostLog();

  // A file written just before the quit is kept: uploaded, or preserved.
  std::ofstream(files / "My Folder" / "kept.txt") << "written before the quit";
  ::kill(host_, SIGTERM);
  int exit = 0;
  // WNOHANG answers 0 while the host still runs, so the poll goes on until its pid comes back.
  ASSERT_TRUE(eventually([&] { return ::waitpid(host_, &exit, WNOHANG) == host_; }, 60s));
  // The pid is reaped and may be reused, so TearDown must not signal it.
  host_ = -1;
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0);
  const auto domains = ctl({"domain", "list"});
  EXPECT_EQ(domains.status, 0) << domains.err;
  EXPECT_EQ(domains.out, "");
  const auto items = nlohmann::json::parse(emulator_->admin("GET", "/items").second);
  bool uploaded = false;
  for (const auto& item : items) uploaded |= item.value("name", "") == "kept.txt";
  bool preserved = false;
  const auto preservedRoot = environment_->root() / "data" / "Orvane" / "FileProvider" / ".Preserved";
  std::error_code ignored;
  // With the error code, a missing directory gives an empty walk instead of an exception; that is
  // the normal case when the file was uploaded.
  for (const auto& entry : fs::recursive_directory_iterator(preservedRoot, ignored)) {
    preserved |= entry.path().filename() == "kept.txt" && read(entry.path()) == "written before the quit";
  }
  EXPECT_TRUE(uploaded || preserved) << hostLog();
  EXPECT_NE(hostLog().find("Add domain: " + host()), std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
