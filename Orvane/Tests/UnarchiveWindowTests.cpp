// The archive window against the real extraction service (the copy beside
// the host in the build tree), with archives made by GNU tar: success
// revealing the folder, the alerts of the status codes, cancelling, a lost
// service, and the texts of the status codes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "HostFixture.h"
#include "Orvane/Sources/UserInterface/TarError.h"
#include "Orvane/Sources/UserInterface/UnarchiveViewController.h"
#include "Orvane/Sources/UserInterface/UnarchiveWindowController.h"
#include "Platform/Desktop/Workspace.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawnp gives the tool the
// environment of the test process.
extern char** environ;

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Runs GNU tar (or another tool) without a shell; true when it exited 0.
bool run(std::vector<std::string> arguments) {
  // The pointers lead into the strings of `arguments`, a copy owned by this call, so they stay
  // valid until the child has been waited for. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number instead of setting errno. A tool that
  // can't be started may also show up as a child exiting with 127, which the last line turns into
  // false.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Parent folders are made as needed, and a file already there is replaced.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as an empty string. serviceTookTheCancel relies on this while the log
// doesn't exist yet.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An archive whose opening by the service waits until the test lets it go
// (the test holds a write lease on it), so the window can be seen while a
// request is under way.
class HeldArchive {
 public:
  // When another process opens the file, the kernel sends the lease holder SIGIO, whose default
  // action ends the process, so it is ignored before the lease is taken.
  explicit HeldArchive(const fs::path& path) {
    ::signal(SIGIO, SIG_IGN);
    // A lease belongs to the open file description; close-on-exec keeps the spawned service from
    // inheriting it and holding it past release().
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // The kernel refuses a write lease while the file is open elsewhere or where the file system
    // has no leases, so tests assert held() before they go on.
    held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
  }
  // A test that stops at a failed ASSERT still lets the waiting service go.
  ~HeldArchive() { release(); }
  bool held() const { return held_; }
  // While an opener waits, F_GETLEASE reports the type the lease is to be lowered to, no longer
  // F_WRLCK. Ask only before release(): afterwards the call fails with -1, which also counts as an
  // opener. The kernel breaks the lease by itself after its lease-break time, 45 seconds by
  // default, so the hold must stay short.
  bool hasOpener() const { return ::fcntl(fd_, F_GETLEASE) != F_WRLCK; }
  void release() {
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
    // Makes a second call do nothing, as when a test releases and the destructor follows.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Fixture for the archive window. makeArchive packs parts of the source tree, open hands the file
// to the application as a URL and takes the window controller from the delegate, and waitForClose
// polls until the delegate no longer reports an extraction. Revealed folders are recorded by
// `workspace` instead of being shown, so tests can compare them.
class UnarchiveWindowTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The service started for this test logs here.
    state_ = std::make_unique<desktop::testing::ScopedEnvironment>("XDG_STATE_HOME", (folder.path() / "state").string());
    registerMainStoryboardControllers();
    // setBackend returns the backend it replaces; TearDown puts that one back, since the workspace
    // is shared by the process.
    previousWorkspace_ = desktop::Workspace::shared().setBackend(workspace);
    launch();  // a running host: closing the window does not end the process
    source = folder.path() / "source";
    fs::create_directories(source / "photos" / "2024");
    writeFile(source / "photos" / "a.txt", "hello\n");
    // Seven bytes over 3 MiB: tar works in blocks of 512, so the last block holds 7 bytes of the
    // file and 505 of padding, which must not end up in the extracted file.
    writeFile(source / "photos" / "2024" / "b.bin", std::string(3 * 1024 * 1024 + 7, 'b'));
    writeFile(source / "photos" / "2024" / "c.bin", std::string(2 * 1024 * 1024, 'c'));
  }
  void TearDown() override {
    desktop::Workspace::shared().setBackend(previousWorkspace_);
    // The storyboard is shared too, and one test registers another maker under this name.
    desktop::Storyboard::named("Main").unregisterController("UnarchiveWindowController");
    HostTest::TearDown();
    state_.reset();
  }

  // Whether the service's log says that it took the cancel.
  bool serviceTookTheCancel() const {
    return readFile(folder.path() / "state" / "Orvane" / "Logs" / "host-app.log").find("OrvaneUnarchiver::cancelUnarchive") !=
           std::string::npos;
  }

  // GNU tar's archive of `entries` (relative to the source folder).
  fs::path makeArchive(const std::string& name, std::vector<std::string> entries,
                       std::vector<std::string> options = {"--format=ustar"}) {
    // The archive lies directly in the test folder, so "photos.orvanezip" is extracted to "photos"
    // beside it, apart from the tree in "source".
    const auto archive = folder.path() / name;
    std::vector<std::string> command{"tar"};
    command.insert(command.end(), options.begin(), options.end());
    // -C makes the entry names relative to the source folder, so "photos" is stored without the
    // path of the test folder.
    command.insert(command.end(), {"-C", source.string(), "-cf", archive.string()});
    command.insert(command.end(), entries.begin(), entries.end());
    // EXPECT, as ASSERT can't be used in a function that returns a value; the path is returned
    // even when tar failed.
    EXPECT_TRUE(run(command)) << "GNU tar failed for " << name;
    return archive;
  }

  std::shared_ptr<UnarchiveWindowController> open(const fs::path& archive) {
    desktop::Application::shared()->open({desktop::fileURL(archive).absoluteString()});
    auto controller = delegate().unarchiveWindowController();
    // A missing controller is reported here but still returned, so callers assert it before they
    // use it.
    EXPECT_TRUE(controller);
    return controller;
  }
  static UnarchiveViewController& content(UnarchiveWindowController& controller) {
    // The content must be an UnarchiveViewController, as the result of the cast is dereferenced
    // unchecked. The test that puts in a plain ViewController doesn't call this.
    return *std::dynamic_pointer_cast<UnarchiveViewController>(controller.contentViewController());
  }
  bool waitForClose() {
    return desktop::testing::runUntil([&] { return !delegate().isUnarchiving(); }, std::chrono::seconds(60));
  }

  std::shared_ptr<desktop::RecordingWorkspaceBackend> workspace = std::make_shared<desktop::RecordingWorkspaceBackend>();
  fs::path source;

 private:
  std::shared_ptr<desktop::WorkspaceBackend> previousWorkspace_;
  std::unique_ptr<desktop::testing::ScopedEnvironment> state_;
};

TEST_F(UnarchiveWindowTest, AnExtractionRevealsItsFolderAndASecondOneFindsTheFolderThere) {
  const auto archive = makeArchive("photos.orvanezip", {"photos"});
  auto controller = open(archive);
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->window().level(), desktop::Window::Level::floating);
  EXPECT_EQ(content(*controller).label()->text().toStdString(), "Preparing to extract orvanezip...");
  ASSERT_TRUE(waitForClose());
  auto& view = content(*controller);
  EXPECT_EQ(view.filesize(), static_cast<int64_t>(fs::file_size(archive)));
  EXPECT_DOUBLE_EQ(view.progressValue(), 1.0);
  EXPECT_EQ(view.label()->text().toStdString(), "Extracting orvanezip…100%");
  EXPECT_FALSE(controller->window().isVisible());
  EXPECT_EQ(workspace->revealedFiles(), (std::vector<std::vector<fs::path>>{{folder.path() / "photos"}}));
  // "photos" appears twice: once for the folder named after the archive, once for the entry inside
  // it. The exact size shows that the padding was left out.
  EXPECT_EQ(readFile(folder.path() / "photos" / "photos" / "2024" / "b.bin").size(), 3u * 1024 * 1024 + 7);
  EXPECT_TRUE(alerts.empty());
  // The service going away after its reply shows nothing.
  const pid_t service = view.connection()->processIdentifier();
  // kill() with 0 or a negative number signals whole process groups, so the check has to come
  // before it.
  ASSERT_GT(service, 0);
  ::kill(service, SIGKILL);
  // Time for the loss of the connection to be noticed, so that an alert it caused would be caught
  // below.
  desktop::testing::spin(std::chrono::milliseconds(300));
  EXPECT_TRUE(alerts.empty());

  // Again: the folder is there by now, and the real sheet says so.
  desktop::Alert::setPresenterForTesting({});
  // The folder from the first run is still there, which gives status 11. With the presenter
  // emptied, a real message box opens instead of an entry in `alerts`.
  auto second = open(archive);
  ASSERT_TRUE(second);
  // The first controller is still held, so the two can't share an address by chance.
  EXPECT_NE(second, controller);
  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(desktop::testing::runUntil([&] {
    // The box exists only after the service has answered, and may exist before it is visible, so
    // both are polled.
    sheet = second->window().widget()->findChild<QMessageBox*>();
    return sheet && sheet->isVisible();
  }));
  EXPECT_EQ(sheet->text().toStdString(), "展開先に同じ名前のフォルダがあります");
  EXPECT_EQ(sheet->informativeText().toStdString(), "同じ名前のフォルダを削除してからお試しください。");
  desktop::testing::saveScreenshot(*sheet, "unarchive-window-status-11");
  EXPECT_TRUE(second->window().isVisible());  // until the sheet ends
  QTest::keyClick(sheet, Qt::Key_Return);
  ASSERT_TRUE(waitForClose());
  EXPECT_FALSE(second->window().isVisible());
  // Still the one entry from the first run: the refused extraction reveals nothing.
  EXPECT_EQ(workspace->revealedFiles().size(), 1u);
}

TEST_F(UnarchiveWindowTest, EachFailureOfTheServiceShowsItsAlertAndClosesTheWindow) {
  writeFile(source / "link-target.txt", "x");
  // tar stores the link itself and doesn't follow it, which gives the service an entry that is
  // neither file nor folder.
  fs::create_symlink("link-target.txt", source / "link");
  const auto ustar = makeArchive("whole.orvanezip", {"photos"});
  const auto truncated = folder.path() / "truncated.orvanezip";
  // 2148 bytes are four whole tar blocks of 512 and 100 bytes of a fifth, so the archive breaks
  // off inside a block.
  writeFile(truncated, readFile(ustar).substr(0, 2048 + 100));
  const auto empty = folder.path() / "empty.orvanezip";
  writeFile(empty, "");
  // A folder with an archive's name can be handed over like a file, but there is nothing in it to
  // read as tar.
  fs::create_directories(folder.path() / "a-folder.orvanezip");
  struct Case {
    std::string name;
    fs::path archive;
    std::string message;
    std::string informative;
  };
  const std::string downloadAgain = "再度ダウンロードしてからお試しください。";
  // The number in each name is the status whose texts TarErrorTests lists. --absolute-names is
  // needed for the outside case: without it GNU tar strips the leading "../" and the name would be
  // harmless.
  const std::vector<Case> cases = {
      {"truncated (4)", truncated, "ファイルが破損しています", downloadAgain},
      {"empty file (4)", empty, "ファイルが破損しています", downloadAgain},
      {"symbolic link (5)", makeArchive("link.orvanezip", {"link"}), "未知のヘッダーです", downloadAgain},
      {"pax time records (7)", makeArchive("pax.orvanezip", {"photos/a.txt"}, {"--format=pax"}), "不正なヘッダーです",
       downloadAgain},
      {"name outside the folder (8)",
       makeArchive("outside.orvanezip", {"../source/photos/a.txt"}, {"--format=ustar", "--absolute-names"}),
       "圧縮ファイルが不正です", downloadAgain},
      {"not a regular file (16)", folder.path() / "a-folder.orvanezip", "展開が開始できません",
       "フォルダへのアクセスが許可されているかを確認してからお試しください。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Alerts pile up over the loop; clearing them lets the count below speak of this archive
    // alone.
    alerts.clear();
    auto controller = open(c.archive);
    ASSERT_TRUE(controller);
    // The next archive may be opened only after this window has closed, as one is handled at a
    // time.
    ASSERT_TRUE(waitForClose());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, c.message);
    EXPECT_EQ(alerts[0].informative, c.informative);
    EXPECT_FALSE(controller->window().isVisible());
    // Nothing moved the bar for the empty archive.
    if (c.archive == empty) {
      EXPECT_EQ(content(*controller).progressValue(), 0.0);
    }
  }
  EXPECT_TRUE(workspace->revealedFiles().empty());
}

TEST_F(UnarchiveWindowTest, CancellingEndsWithoutAlertAndLeavesNoFolder) {
  const auto archive = makeArchive("photos.orvanezip", {"photos"});
  // The lease must be taken before the window opens the archive; afterwards the service might
  // already have read it.
  HeldArchive held(archive);
  ASSERT_TRUE(held.held());
  auto controller = open(archive);
  ASSERT_TRUE(controller);
  auto& view = content(*controller);
  // From here the service has the request and hangs in its open, so the real extraction sends no
  // progress that could disturb the values fed in below.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return held.hasOpener(); }, std::chrono::seconds(60)));
  EXPECT_EQ(view.label()->text().toStdString(), "Connecting to the orvanezip extraction service...");

  // Progress is a share of the archive's size, never more than all of it.
  const int64_t size = view.filesize();
  // The size is what progress is divided by, so it has to be above zero for the shares below.
  ASSERT_GT(size, 0);
  // handleProgress takes bytes, not a share. For an archive of 1,000,000 bytes this would be
  // 423,700, shown as 42%.
  view.handleProgress(static_cast<int64_t>(size * 0.4237));
  // The new value reaches the bar through the event loop, so it is polled rather than read at
  // once.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return view.progressValue() > 0; }));
  EXPECT_EQ(view.label()->text().toStdString(), "Extracting orvanezip…42%");
  // More bytes than the archive has: the share would be above 1, and the bar must stop at exactly
  // 1.0.
  view.handleProgress(size + 1024);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return view.progressValue() == 1.0; }));
  EXPECT_EQ(view.label()->text().toStdString(), "Extracting orvanezip…100%");

  QTest::mouseClick(view.cancelButton(), Qt::LeftButton);
  // The click takes effect in the window at once, before the service knows of it, and the disabled
  // button rules out a second cancel.
  EXPECT_TRUE(view.isCancelled());
  EXPECT_FALSE(view.cancelButton()->isEnabled());
  EXPECT_EQ(view.label()->text().toStdString(), "キャンセル中...");
  desktop::testing::saveScreenshot(*controller->window().widget(), "unarchive-window-cancelling");
  // The extraction goes on once the service has the cancel (a cancel that
  // comes after the last entry is a success).
  ASSERT_TRUE(desktop::testing::runUntil([&] { return serviceTookTheCancel(); }, std::chrono::seconds(60)));
  held.release();
  ASSERT_TRUE(waitForClose());
  EXPECT_TRUE(alerts.empty());
  EXPECT_TRUE(workspace->revealedFiles().empty());
  EXPECT_FALSE(fs::exists(folder.path() / "photos"));
  // A cancelled extraction ends with status 240. It is logged but has no alert, and TarError::make
  // knows no such status.
  EXPECT_TRUE(log.contains("error: 240"));
}

TEST_F(UnarchiveWindowTest, AServiceThatEndsDuringTheExtractionShowsTheConnectionLost) {
  const auto archive = makeArchive("photos.orvanezip", {"photos"});
  HeldArchive held(archive);
  ASSERT_TRUE(held.held());
  auto controller = open(archive);
  ASSERT_TRUE(controller);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return held.hasOpener(); }, std::chrono::seconds(60)));
  // The service still hangs in its open, so the kill comes before any reply and the window learns
  // of the end only through the broken connection.
  const pid_t service = content(*controller).connection()->processIdentifier();
  ASSERT_GT(service, 0);
  ::kill(service, SIGKILL);
  ASSERT_TRUE(waitForClose());
  // The loss must be told once, even though both the connection and the pending request end with
  // it.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "An error occurred during unarchiving.");
  EXPECT_EQ(alerts[0].informative, "The connection to the unarchiving service has been lost. Please try again.");
}

TEST_F(UnarchiveWindowTest, AWindowWithoutArchiveContentClosesAndTheFlagIsCleared) {
  // One archive at a time: the flag is kept until the window closes.
  desktop::Storyboard::named("Main").registerController("UnarchiveWindowController", [] {
    // Takes the place of the regular maker and gives the window a content that can't extract
    // anything.
    return std::make_shared<UnarchiveWindowController>(std::make_shared<desktop::ViewController>());
  });
  // No such file is made, and none is needed, as the window gives up over its content. The checks
  // below don't wait: flag and window must be settled by the time open returns.
  auto controller = open(folder.path() / "x.orvanezip");
  ASSERT_TRUE(controller);
  EXPECT_TRUE(log.contains("contentViewController is not UnarchiveViewController"));
  EXPECT_FALSE(delegate().isUnarchiving());
  EXPECT_FALSE(controller->window().isVisible());
}

// Needs neither host nor service: the texts are looked up from the number alone.
TEST(TarErrorTests, EachStatusHasItsAlertTexts) {
  const std::string downloadAgain = "再度ダウンロードしてからお試しください。";
  const std::string checkSpace = "コンピュータの空き容量、またはフォルダの権限を確認してからお試しください。";
  const std::vector<std::tuple<int32_t, std::string, std::string>> known = {
      {1, "圧縮ファイルが開けません", downloadAgain},
      {2, "出力ファイルが開けません", checkSpace},
      {3, "メモリエラー", "再度お試しください。"},
      {4, "ファイルが破損しています", downloadAgain},
      {5, "未知のヘッダーです", downloadAgain},
      {6, "ヘッダーが破損しています", downloadAgain},
      {7, "不正なヘッダーです", downloadAgain},
      {8, "圧縮ファイルが不正です", downloadAgain},
      {9, "フォルダが作成できません", checkSpace},
      {10, "パスが長すぎます", "別のフォルダに置いてからお試しください。"},
      {11, "展開先に同じ名前のフォルダがあります", "同じ名前のフォルダを削除してからお試しください。"},
      {16, "展開が開始できません", "フォルダへのアクセスが許可されているかを確認してからお試しください。"},
  };
  for (const auto& [raw, message, suggestion] : known) {
    SCOPED_TRACE(raw);
    auto error = TarError::make(raw);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rawValue(), raw);
    EXPECT_EQ(error->message(), message);
    EXPECT_EQ(error->recoverySuggestion(), suggestion);
    EXPECT_EQ(error->localizedDescription(),
              "The operation couldn’t be completed. (Orvane.TarError error " + std::to_string(raw) + ".)");
    // The window must show the same two texts that TarError holds, so the table is checked through
    // both.
    EXPECT_EQ(UnarchiveViewController::alertTexts(raw), std::make_pair(message, suggestion));
  }
  // Numbers without an entry, among them the gap between 11 and 16, give no error object; the
  // caller has to be ready for an empty result.
  for (int32_t raw : {0, 12, 13, 15, 240, -1}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(TarError::make(raw));
  }
  // An unknown status still gets an alert, with its number at the end so that it can be reported:
  // 12 gives "(12)".
  EXPECT_EQ(UnarchiveViewController::alertTexts(12),
            std::make_pair(std::string("未知のエラーです"), std::string("開発会社にご連絡ください。 (12)")));
  // Whole percents only: 0.4237 is 42.37 percent and shows as 42%.
  EXPECT_EQ(UnarchiveViewController::percentText(0.4237), "42%");
  EXPECT_EQ(UnarchiveViewController::percentText(0.0), "0%");
}

}  // namespace
}  // namespace orvane::testing
