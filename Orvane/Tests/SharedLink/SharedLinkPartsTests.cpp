// The parts of the shared-link windows on their own: recipients, items and
// their uploads, the item cell, the result sheet, and the file-link service
// with its hand-over and description window.
#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <thread>

#include "Common/SharedContainerDefaults.h"
#include "Common/WebConnection.h"
#include "Common/WebService/WebService.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Orvane/Sources/UserInterface/Services/ServicesProvider.h"
#include "Orvane/Sources/UserInterface/SharedLink/RecipientAddress.h"
#include "Orvane/Sources/UserInterface/SharedLink/SharedLinkItemTableCellView.h"
#include "Orvane/Sources/UserInterface/SharedLink/SharedLinkResultViewController.h"
#include "Platform/Desktop/SharingServicePicker.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "SharedLinkFixture.h"

namespace orvane::testing {
namespace {

using nlohmann::json;

// The domain needs at least one label below a listed suffix: "example.co.uk" has "example" below
// "co.uk", while "co.uk" alone has nothing. The last case shows that a trailing line end is not
// trimmed away but makes the address invalid.
TEST(RecipientAddressTests, OnlyMailboxesBelowAListedPublicSuffixAreRecipients) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"bob@example.com", true},
      {"Bob Smith <bob@example.com>", true},
      {"\"Smith, Bob\" <bob@example.co.uk>", true},
      {"\"bob smith\"@example.com", true},
      {"山田@example.jp", true},          // a local part in Japanese script
      {"bob@例え.jp", true},              // an internationalised domain
      {"bob@sub.example.github.io", true},  // below a private suffix
      {"bob@localhost", false},           // a single label
      {"bob@[192.0.2.1]", false},         // an address literal
      {"bob@co.uk", false},               // a public suffix itself
      {"bob@com", false},
      {"bob@github.io", false},           // a listed private suffix itself
      {"bob@example.invalidtld", false},  // only the implicit rule
      {"bob", false},
      {"@example.com", false},
      {"bob@example..com", false},
      {"bob.@example.com", false},
      {"a@b@example.com", false},
      {"bob@-example.com", false},
      {"", false},
      {"bob@example.com\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidRecipientAddress(c.text), c.valid) << c.text;
}

// Tests items without a window: a draft is made straight at the service, and the uploads run on
// threads that the test starts and joins itself.
class SharedLinkItemTest : public SharedLinkTest {
 protected:
  // Blocks until the service has answered. The identifier is what an item's upload() needs in
  // order to know its draft.
  int64_t draft() {
    WebConnection connection(Authenticator::backendForSharedDomain(), true);
    return connection
        .makeAPICall(WebService::CreateDraftSharedLinkParameter({}, true, true),
                     WebService::CreateDraftSharedLinkParameter::bodyData(), false)
        .identifier;
  }
  // The path has to end in the suffix, so "/uploads" counts the request that begins an upload but
  // not one to a path below it. The size check comes first because the start position would
  // otherwise wrap around and compare() would throw.
  int requestsTo(const std::string& method, const std::string& suffix) {
    int n = 0;
    for (const auto& r : emulator_->receivedRequests())
      if (r.method == method && r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
        ++n;
    return n;
  }
  // Uploads on a thread of its own; what it threw, described, in `error`.
  static std::thread uploadOnThread(const std::shared_ptr<SharedLinkItem>& item, int64_t id, std::string& error) {
    // An exception that left the thread's function would end the whole test program, so it is
    // turned into text. The thread shares ownership of the item but holds only a reference to
    // `error`, which must outlive the thread and be read after join().
    return std::thread([item, id, &error] {
      try {
        item->upload(id);
      } catch (const foundation::LocalizedError& e) {
        error = e.localizedDescription();
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
  }
  // Delays the PUTs that carry the file's parts, which gives a test time to act while an upload is
  // under way.
  void slowParts(int milliseconds, int count = 20) {
    admin("POST", "/_emulator/faults", {{"method", "PUT"}, {"pathPrefix", "/storage/shared-link-uploads/"},
                                        {"action", "delay"}, {"delayMs", milliseconds}, {"count", count}});
  }
};

TEST_F(SharedLinkItemTest, TwoUploadsAtOnceSendOneAndASuccessIsKept) {
  const int64_t id = draft();
  auto item = std::make_shared<SharedLinkItem>(std::nullopt, writeLocalFile("a.bin", std::string(5000, 'a')), false);
  EXPECT_EQ(item->fileSize(), 5000);
  EXPECT_EQ(item->progress()->totalUnitCount(), 5000);
  // Without the delay the first upload could be over before the second thread begins, and the two
  // would not overlap.
  slowParts(200);
  std::string firstError, secondError;
  std::thread first = uploadOnThread(item, id, firstError);
  std::thread second = uploadOnThread(item, id, secondError);
  first.join();
  second.join();
  EXPECT_EQ(firstError, "");
  EXPECT_EQ(secondError, "");
  // The flag stays set after a success; only a failure or a cancel clears it. That is how the
  // later call knows there is nothing left to do.
  EXPECT_TRUE(item->isUploading());
  EXPECT_DOUBLE_EQ(item->progress()->fractionCompleted(), 1.0);
  item->upload(id);  // done: returns at once
  // Three calls to upload() made one request to begin an upload, and neither of the overlapping
  // callers got an error.
  EXPECT_EQ(requestsTo("POST", "/uploads"), 1);
  EXPECT_EQ(links()[0]["files"].size(), 1u);

  // Making an item for a file that does not exist does not throw; its size and its progress total
  // are 0.
  auto missing = std::make_shared<SharedLinkItem>(std::nullopt, folder.path() / "missing.bin", false);
  EXPECT_EQ(missing->fileSize(), 0);
  EXPECT_EQ(missing->progress()->totalUnitCount(), 0);
}

TEST_F(SharedLinkItemTest, ACancelledUploadThatFailsLateLeavesItsReplacementAlone) {
  const int64_t id = draft();
  // Two full parts, each delayed, keep the first upload busy long enough for the cancel to fall in
  // the middle of it.
  auto item = std::make_shared<SharedLinkItem>(
      std::nullopt, writeLocalFile("b.bin", std::string(static_cast<size_t>(MultipartUploader::partSize) * 2, 'b')),
      false);
  slowParts(400);
  // The cancelled upload's abort is slow, so its failure comes after the retry began.
  admin("POST", "/_emulator/faults",
        {{"method", "DELETE"}, {"pathPrefix", "/api/v1/shared_links/drafts/"}, {"action", "delay"}, {"delayMs", 600}});
  std::string firstError, secondError;
  std::thread first = uploadOnThread(item, id, firstError);
  // Once there is an uploader, the cancel meets a transfer in progress and not one that has yet to
  // begin.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return item->uploader() != nullptr; }));
  // Kept for comparison: cancelling gives the item a new progress object, so counts that still
  // arrive from the old upload cannot move the bar of the retry.
  const auto oldProgress = item->progress();
  item->cancelUpload();
  EXPECT_FALSE(item->isUploading());
  EXPECT_NE(item->progress(), oldProgress);
  EXPECT_EQ(item->progress()->fractionCompleted(), 0.0);
  std::thread second = uploadOnThread(item, id, secondError);  // the retry
  // The retry has to have set the flag before the first thread is joined; otherwise the check
  // after the join could not tell a flag that was kept from one that was not yet set.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return item->isUploading(); }));
  first.join();
  EXPECT_NE(firstError, "");
  EXPECT_TRUE(item->isUploading());  // the late failure cleared nothing
  second.join();
  EXPECT_EQ(secondError, "");
  EXPECT_TRUE(item->isUploading());
  // Only the retry's file is in the draft; the cancelled upload left none.
  EXPECT_EQ(links()[0]["files"].size(), 1u);
}

TEST_F(SharedLinkItemTest, AnUploadThatCannotReachTheServiceClearsItsFlag) {
  auto item = std::make_shared<SharedLinkItem>(std::nullopt, writeLocalFile("c.bin", "ccc"), false);
  sharedContainerDefaults().setDomain(std::string("unknown.example.com"));
  // Fails at the host. The second call below reaches the service and fails at the draft. Both must
  // clear the flag, since an item whose flag stayed set would be taken for uploading or done.
  EXPECT_ANY_THROW(item->upload(1));
  EXPECT_FALSE(item->isUploading());
  sharedContainerDefaults().setDomain(host());
  EXPECT_ANY_THROW(item->upload(999999));  // no such draft
  EXPECT_FALSE(item->isUploading());
}

TEST_F(SharedLinkTest, TheCellShowsProgressAndItsButtonAlternatesBetweenCancelAndRetry) {
  SharedLinkItemTableCellView cell;
  auto progress = foundation::Progress::create(1000);
  cell.uploadProgress = progress;
  cell.observeUploadProgress();
  struct Case {
    int64_t completed;
    bool visible;
    const char* tip;
  };
  // The percentage is cut off, not rounded. 290 of 1000 is 0.29, and 0.29 * 100 in floating point
  // is just below 29, which gives "28%"; 999 gives 99.9 and so "99%". The bar shows only between
  // the two ends: it is hidden at 0 and again at 1000.
  for (const Case& c : {Case{0, false, "0%"}, Case{290, true, "28%"}, Case{420, true, "42%"}, Case{999, true, "99%"},
                        Case{1000, false, "100%"}}) {
    progress->setCompletedUnitCount(c.completed);
    // The tip is waited for because the change need not have reached the cell when
    // setCompletedUnitCount returns. The visibility is checked after it, when the cell has taken
    // up the new count.
    ASSERT_TRUE(desktop::testing::runUntil([&] { return cell.progressIndicator->toolTip() == c.tip; })) << c.tip;
    EXPECT_EQ(cell.progressIndicator->isVisibleTo(&cell), c.visible) << c.tip;
  }
  std::vector<std::string> pressed;
  cell.cancelUploadAction = [&] { pressed.push_back("cancel"); };
  cell.retryUploadAction = [&] { pressed.push_back("retry"); };
  EXPECT_FALSE(cell.cancelButton->isVisibleTo(&cell));
  // Called directly because the button is still hidden. It turns the button into one for retrying
  // and shows it, so the click below is a retry.
  cell.cancel();
  EXPECT_EQ(cell.symbolName(), "arrow.clockwise.circle.fill");
  EXPECT_EQ(cell.errorTextField->text(), "Error");
  EXPECT_TRUE(cell.cancelButton->isVisibleTo(&cell));
  QTest::mouseClick(cell.cancelButton, Qt::LeftButton);
  EXPECT_EQ(cell.symbolName(), "xmark.circle.fill");
  EXPECT_EQ(cell.errorTextField->text(), "");
  // Each press ran just one action, and the retry did not run the cancel action again.
  EXPECT_EQ(pressed, (std::vector<std::string>{"cancel", "retry"}));
  cell.nameTextField->setText("a.txt");
  // A reused cell must carry over neither the name nor the button and bar of the row it showed
  // before.
  cell.prepareForReuse();
  EXPECT_EQ(cell.nameTextField->text(), "");
  EXPECT_FALSE(cell.cancelButton->isVisibleTo(&cell));
  EXPECT_FALSE(cell.progressIndicator->isVisibleTo(&cell));
}

TEST_F(SharedLinkTest, TheResultSheetBuildsNoAddressFromAMissingKeyAndShowsOnlyALinksPassword) {
  auto controller = std::dynamic_pointer_cast<desktop::WindowController>(
      desktop::Storyboard::named("SharedLink").instantiateController("SharedLinkResultWindowController"));
  ASSERT_TRUE(controller);
  auto sheet = std::dynamic_pointer_cast<SharedLinkResultViewController>(controller->contentViewController());
  SharedLink link;
  link.identifier = 1;
  // The link is protected by email, so the password passed to configure() must not appear. The
  // link's method decides, not whether a password was given.
  link.authenticationMethod = SharedLink::AuthenticationMethod::email;
  // The preview key stays unset. Its address field must then be empty and both its buttons
  // disabled, where simply joining the strings would give an address that ends in "/s/".
  link.downloadAccessKey = "abc";
  sheet->configure(link, "typed-password");
  // The sheet is filled some time after configure(). The download address is the field to wait
  // for, as the title and the preview address stay empty here.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !sheet->downloadURLTextField->text().isEmpty(); }));
  EXPECT_EQ(sheet->downloadURLTextField->text().toStdString(), "http://" + host() + "/s/abc");
  EXPECT_EQ(sheet->previewURLTextField->text(), "");
  EXPECT_FALSE(sheet->copyPreviewURLButton->isEnabled());
  EXPECT_FALSE(sheet->sharePreviewURLButton->isEnabled());
  EXPECT_TRUE(sheet->shareDownloadURLButton->isEnabled());
  EXPECT_FALSE(sheet->passwordTextField->isEnabled());
  EXPECT_EQ(sheet->passwordTextField->text(), "");
  EXPECT_EQ(sheet->titleTextField->text(), "");
  EXPECT_EQ(sheet->emailTableView->rowCount(), 0);
  EXPECT_EQ(sheet->viewFor("EmailColumn", 0), nullptr);

  std::vector<std::string> shared;
  // The presenter takes the place of the picker's menu and records what would be shared. It refers
  // to a local variable, so it is reset before the test ends.
  desktop::SharingServicePicker::setPresenterForTesting(
      [&](const desktop::SharingServicePicker& picker, QWidget*) { shared = picker.items(); });
  QTest::mouseClick(sheet->shareDownloadURLButton, Qt::LeftButton);
  desktop::SharingServicePicker::setPresenterForTesting({});
  EXPECT_EQ(shared, std::vector<std::string>{"http://" + host() + "/s/abc"});
  // Done on a sheet that hangs on no window does nothing.
  QTest::mouseClick(sheet->completeButton, Qt::LeftButton);
  EXPECT_FALSE(controller->window().sheetParent());
}

TEST(FileLinkServiceTests, TheDesktopEntryHandsOverItsFilesInOrder) {
  EXPECT_FALSE(sharedLinkHandOver({"orvane", "a.txt"}));
  const auto items = sharedLinkHandOver({"orvane", "--create-shared-link", "/tmp/b c.txt", "/tmp/a.txt"});
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<std::string>{"--create-shared-link", "file:///tmp/b%20c.txt", "file:///tmp/a.txt"}));
  EXPECT_EQ(handedOverFileURLs(*items), (std::vector<std::string>{"file:///tmp/b%20c.txt", "file:///tmp/a.txt"}));
  EXPECT_EQ(handedOverFileURLs(*sharedLinkHandOver({"orvane", "--create-shared-link"})), std::vector<std::string>{});
  EXPECT_FALSE(handedOverFileURLs({"file:///tmp/a.orvanezip"}));
}

TEST_F(SharedLinkTest, TheFileLinkServicePostsOneRequestAndItsObserverOpensADirectWindow) {
  std::vector<json> posted;
  auto token = foundation::NotificationCenter::defaultCenter().addObserver(
      RequestDirectSharedLink, std::nullopt, nullptr,
      [&](const foundation::Notification& n) { posted.push_back(n.userInfo); });
  ServicesProvider provider;
  // Three calls give two requests. An empty list is still posted, as a window without files,
  // whereas no list at all posts nothing and prints the message.
  provider.publishFileLink({std::vector<std::string>{"file:///tmp/b.txt", "file:///tmp/a.txt"}}, "", nullptr);
  provider.publishFileLink({std::vector<std::string>{}}, "", nullptr);
  provider.publishFileLink({std::nullopt}, "", nullptr);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["urls"], json::array({"file:///tmp/b.txt", "file:///tmp/a.txt"}));
  EXPECT_EQ(posted[1]["urls"], json::array());
  EXPECT_EQ(output, std::vector<std::string>{"No valid file URLs found."});

  // The host's observer: the description window the first time, then the
  // direct window for the files.
  std::vector<std::vector<std::filesystem::path>> opened;
  DirectSharedLinkRequestObserver observer([&](const auto& files) { opened.push_back(files); });
  int descriptions = 0;
  // Call it before publishing. After 50 ms it looks for a visible window with the check box, sets
  // the box and presses Close. `tick` is captured by value because the parameter is gone when the
  // timer fires.
  auto closeDescription = [&](bool tick) {
    QTimer::singleShot(50, [&, tick] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = widget->findChild<QCheckBox*>("shouldNotShowAgainCheckBox");
        if (!box || !widget->isVisible()) continue;
        ++descriptions;
        desktop::testing::saveScreenshot(*widget, "services-description-window");
        box->setChecked(tick);
        QTest::mouseClick(widget->findChild<QPushButton*>("closeButton"), Qt::LeftButton);
      }
    });
  };
  const auto file = writeLocalFile("x.txt", "x");
  closeDescription(false);
  provider.publishFileLink({std::vector<std::string>{desktop::fileURL(file).absoluteString()}}, "", nullptr);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(opened[0], std::vector<std::filesystem::path>{file});
  EXPECT_EQ(descriptions, 1);
  EXPECT_FALSE(standardUserDefaults().boolValue(defaultsShouldNotShowAgainServicesDescrption));  // box off: nothing
  closeDescription(true);
  // No files this time, yet the observer still opens a window. The ticked box is stored when the
  // description closes.
  provider.publishFileLink({std::vector<std::string>{}}, "", nullptr);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(descriptions, 2);
  EXPECT_EQ(standardUserDefaults().boolValue(defaultsShouldNotShowAgainServicesDescrption), true);
  // No timer is set for this one: the stored tick keeps the description away, so nothing has to be
  // closed before the window opens.
  provider.publishFileLink({std::vector<std::string>{}}, "", nullptr);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return opened.size() == 3; }));
  EXPECT_EQ(descriptions, 2);  // not again

  // Through the delegate: a direct window for the file.
  DirectSharedLinkRequestObserver host([&](const auto& files) { delegate().showCreateSharedLinkWindow(files); });
  provider.publishFileLink({std::vector<std::string>{desktop::fileURL(file).absoluteString()}}, "", nullptr);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return delegate().createSharedLinkWindowController() != nullptr; }));
  auto& window = content(*delegate().createSharedLinkWindowController());
  ASSERT_TRUE(waitForDraft(window));
  EXPECT_EQ(window.mode, SharedLinkMode::direct);
  ASSERT_EQ(window.sharedLinkItems.size(), 1u);
  EXPECT_EQ(links()[0]["files"][0]["name"], "x.txt");
}

}  // namespace
}  // namespace orvane::testing
