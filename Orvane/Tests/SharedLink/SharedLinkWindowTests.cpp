// The shared-link window against the service emulator: links to cloud
// items and to local files from the draft to the result sheet, Cancel,
// the form's checks, dates, the default password, the item table.
#include <QCoreApplication>
#include <QEvent>
#include <QSignalSpy>
#include <QTest>

#include "Common/Records/VQMEnterprise.h"
#include "Common/SharedContainerDefaults.h"
#include "Platform/Desktop/OpenPanel.h"
#include "Platform/Desktop/Workspace.h"
#include "Orvane/Sources/UserInterface/SharedLink/SharedLinkItemTableCellView.h"
#include "Orvane/Sources/UserInterface/SharedLink/SharedLinkResultViewController.h"
#include "SharedLinkFixture.h"

namespace orvane::testing {
namespace {

using nlohmann::json;

// Call it only after waiting for resultWindowController() to be set; nothing is checked here, and
// before that there is no sheet to refer to.
SharedLinkResultViewController& resultOf(CreateSharedLinkViewController& window) {
  return *std::dynamic_pointer_cast<SharedLinkResultViewController>(
      window.resultWindowController()->contentViewController());
}

// Asks the table anew on each call, so no test holds a pointer to a cell that a reload may have
// replaced. Null when the row has no item cell yet.
SharedLinkItemTableCellView* cellAt(CreateSharedLinkViewController& window, int row) {
  return dynamic_cast<SharedLinkItemTableCellView*>(window.itemsTableView->cellWidget(row, 0));
}

// Sends real key events to the field's editor. The final Return turns the typed text into
// recipients; without it the last address would stay plain text.
void typeRecipients(CreateSharedLinkViewController& window, const QString& text) {
  window.emailTextField->editor()->setFocus();
  QTest::keyClicks(window.emailTextField->editor(), text);
  QTest::keyClick(window.emailTextField->editor(), Qt::Key_Return);
}

TEST_F(SharedLinkTest, ALinkToCloudItemsGoesFromTheDraftToTheResultSheetAndItsAddresses) {
  auto controller = openWindow();
  auto& window = content(*controller);
  EXPECT_EQ(controller->window().widget()->focusWidget(), window.titleTextField);
  // The repeated "111" is logged and dropped, so the list and the table hold two rows: "111" in
  // row 0 and "120" in row 1.
  window.prepareNormalSharedLinkGeneric(std::vector<std::string>{"111", "120", "111"});
  ASSERT_TRUE(waitForDraft(window));
  ASSERT_EQ(window.sharedLinkItems.size(), 2u);  // the third was a duplicate
  EXPECT_TRUE(log.contains("Duplicated"));
  EXPECT_EQ(window.itemsTableView->rowCount(), 2);
  // The image got its thumbnail from the service, the text file none.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !cellAt(window, 1)->thumbnailImageView->pixmap().isNull(); }));
  EXPECT_TRUE(cellAt(window, 0)->thumbnailImageView->pixmap().isNull());
  EXPECT_TRUE(window.itemsSegmentedControl->isEnabled(1));
  // The service already has the link at this point, as a draft. Create later fills in this same
  // entry.
  EXPECT_EQ(links()[0]["draft"], true);

  QTest::mouseClick(window.authEmailRadioButton, Qt::LeftButton);
  EXPECT_TRUE(window.emailTextField->isEnabled());
  // Spaces and commas both separate. The text splits into "hello", "world" and two addresses; the
  // two words are no addresses and are dropped, and the capitals in the last one are kept.
  typeRecipients(window, "hello world,bob@example.com Carol@Example.ORG");
  EXPECT_EQ(window.emailTextField->objectValue(), (std::vector<std::string>{"bob@example.com", "Carol@Example.ORG"}));
  window.enableNotificationSwitch->setChecked(true);
  window.titleTextField->setText("Plans");
  desktop::testing::saveScreenshot(*controller->window().widget(), "shared-link-window");

  QTest::mouseClick(window.createButton, Qt::LeftButton);
  // The result controller exists only after the service has accepted the link, so it marks the end
  // of a successful Create.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return window.resultWindowController() != nullptr; }));
  EXPECT_TRUE(waitUntilIdle(window));
  const json link = links()[0];
  EXPECT_EQ(link["draft"], false);
  EXPECT_EQ(link["title"], "Plans");
  // The order of the list is kept, and the duplicate did not reach the service.
  EXPECT_EQ(link["itemIds"], json::array({"111", "120"}));
  EXPECT_EQ(link["recipients"], json::array({"bob@example.com", "Carol@Example.ORG"}));
  EXPECT_EQ(link["notify"], true);
  EXPECT_EQ(link["hasPassword"], false);

  auto& sheet = resultOf(window);
  // The sheet is filled after it appears. The title was set to "Plans", so a title that is not
  // empty shows that the filling is done.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !sheet.titleTextField->text().isEmpty(); }));
  const std::string download = "http://" + host() + "/s/" + link["downloadAccessKey"].get<std::string>();
  EXPECT_EQ(sheet.titleTextField->text().toStdString(), "Plans");
  EXPECT_EQ(sheet.downloadURLTextField->text().toStdString(), download);
  EXPECT_EQ(sheet.previewURLTextField->text().toStdString(),
            "http://" + host() + "/s/" + link["previewAccessKey"].get<std::string>());
  EXPECT_EQ(sheet.authenticationMethodLabel->text(), "Email");
  // A link for email recipients has no password, so the field on the sheet is disabled.
  EXPECT_FALSE(sheet.passwordTextField->isEnabled());
  EXPECT_EQ(sheet.emailTableView->rowCount(), 2);
  auto* recipient = dynamic_cast<QLabel*>(sheet.emailTableView->cellWidget(1, 0));
  ASSERT_NE(recipient, nullptr);
  EXPECT_EQ(recipient->text(), "Carol@Example.ORG");
  desktop::testing::saveScreenshot(*window.resultWindowController()->window().widget(), "shared-link-result-sheet");

  // The clipboard is read after each copy because the next one replaces it. The button's symbol
  // and its accessible description change together to confirm the copy.
  QTest::mouseClick(sheet.copyDownloadURLButton, Qt::LeftButton);
  EXPECT_EQ(clipboard(), download);
  EXPECT_EQ(sheet.copyDownloadURLButton->property("symbolName").toString(), "checkmark");
  EXPECT_EQ(sheet.copyDownloadURLButton->accessibleDescription(), "Copied");
  QTest::mouseClick(sheet.copyPreviewURLButton, Qt::LeftButton);
  EXPECT_EQ(clipboard(), sheet.previewURLTextField->text().toStdString());
  // The first button goes back to its own symbol by itself after a while, even though the other
  // copy button was pressed in between.
  ASSERT_TRUE(desktop::testing::runUntil(
      [&] { return sheet.copyDownloadURLButton->property("symbolName").toString() == "document.on.document"; },
      std::chrono::seconds(10)));
  EXPECT_EQ(sheet.copyDownloadURLButton->accessibleDescription(), "Copy");

  // Done (here Escape, as on any sheet) ends the sheet with 1, and the
  // window closes a moment later.
  QTest::keyClick(sheet.emailTableView, Qt::Key_Escape);
  EXPECT_TRUE(desktop::testing::runUntil([&] { return !controller->window().isVisible(); }));
}

TEST_F(SharedLinkTest, ALinkToLocalFilesUploadsThemIntoTheDraftAndTakesTheDefaultPassword) {
  // One full part and 4096 bytes more, so the upload needs a second, short part. The size checked
  // on the service's side below is right only when both have arrived.
  std::string big(static_cast<size_t>(MultipartUploader::partSize + 4096), '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 241);
  const auto first = writeLocalFile("report.pdf", big);
  const auto second = writeLocalFile("メモ.txt", "日本語のメモ");
  auto controller = openWindow();
  auto& window = content(*controller);
  window.prepareDirectSharedLink({first, second});
  ASSERT_TRUE(waitForDraft(window));
  EXPECT_EQ(window.mode, SharedLinkMode::direct);
  ASSERT_EQ(window.sharedLinkItems.size(), 2u);
  // The flag also stands for a finished upload, which keeps an item from being sent twice.
  for (const auto& item : window.sharedLinkItems) EXPECT_TRUE(item->isUploading());  // done, and kept so
  auto* size = dynamic_cast<QLabel*>(window.itemsTableView->cellWidget(0, 1));
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->text(), "8.4 MB");

  QTest::mouseClick(window.authPasswordRadioButton, Qt::LeftButton);
  EXPECT_TRUE(window.showPasswordButton->isEnabled());
  // The default password arrives some time after the choice is clicked, so the field is waited
  // for.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !window.passwordTextField->text().isEmpty(); }));
  EXPECT_TRUE(window.passwordTextField->isEnabled());
  const std::string password = window.passwordTextField->text().toStdString();
  EXPECT_EQ(password.size(), 12u);
  // The password must not reach the log. This is checked again at the end, after it has been sent
  // to the service, shown on the sheet and copied.
  EXPECT_FALSE(log.anyLineContains(password));

  QTest::mouseClick(window.createButton, Qt::LeftButton);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return window.resultWindowController() != nullptr; }));
  const json link = links()[0];
  // A direct link carries its content as uploaded files and names no cloud items.
  EXPECT_EQ(link["itemIds"], json::array());
  EXPECT_EQ(link["hasPassword"], true);
  ASSERT_EQ(link["files"].size(), 2u);
  EXPECT_EQ(link["files"][0]["name"], "report.pdf");
  EXPECT_EQ(link["files"][0]["size"], big.size());
  EXPECT_EQ(link["files"][1]["name"], "メモ.txt");

  auto& sheet = resultOf(window);
  // Here the link's method is the password, so the sheet shows the one that the form held.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return sheet.passwordTextField->text().toStdString() == password; }));
  EXPECT_TRUE(sheet.passwordTextField->isEnabled());
  EXPECT_EQ(sheet.authenticationMethodLabel->text(), "Password");
  QTest::mouseClick(sheet.copyPasswordButton, Qt::LeftButton);
  EXPECT_EQ(clipboard(), password);
  EXPECT_FALSE(log.anyLineContains(password));
}

TEST_F(SharedLinkTest, UploadsGoOnWhenTheWindowClosesAndItsControllerIsDropped) {
  // The delay keeps the file on its way while the window is closed and its controller goes.
  admin("POST", "/_emulator/faults", {{"method", "PUT"}, {"pathPrefix", "/storage/shared-link-uploads/"},
                                      {"action", "delay"}, {"delayMs", 300}, {"count", 5}});
  const auto file = writeLocalFile("late.txt", "still uploaded");
  {
    auto controller = openWindow();
    content(*controller).prepareDirectSharedLink({file});
    // Only the draft's id is waited for, not the end of the uploads. Closing before there is a
    // draft would leave them nowhere to go.
    ASSERT_TRUE(desktop::testing::runUntil([&] { return content(*controller).draftSharedLinkID.has_value(); }));
    controller->window().close();
  }
  // Objects given to deleteLater() are destroyed here and now, so that the upload really has to go
  // on without the window's widgets.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return links()[0]["files"].size() == 1; }, std::chrono::seconds(40)))
      << [&] {
           // Runs only when the wait has failed, and puts the whole log into the message.
           std::string all;
           for (const auto& entry : log.entries()) all += entry.category + ": " + entry.message + "\n";
           return all;
         }();
  // Gives callbacks that still refer to the closed window time to run while the test can notice
  // the damage.
  desktop::testing::spin(std::chrono::milliseconds(200));
  EXPECT_EQ(links()[0]["files"][0]["name"], "late.txt");
}

TEST_F(SharedLinkTest, ARowsButtonCancelsItsUploadAndRetriesItIntoTheDraft) {
  // Only one PUT is delayed: the first upload is held up long enough to be cancelled, and the
  // retry runs at full speed.
  admin("POST", "/_emulator/faults", {{"method", "PUT"}, {"pathPrefix", "/storage/shared-link-uploads/"},
                                      {"action", "delay"}, {"delayMs", 1500}, {"count", 1}});
  const auto file = writeLocalFile("retried.bin", std::string(300000, 'r'));
  auto controller = openWindow();
  auto& window = content(*controller);
  window.prepareDirectSharedLink({file});
  ASSERT_TRUE(desktop::testing::runUntil([&] { return window.draftSharedLinkID && cellAt(window, 0); }));
  // The test shares ownership of the item and can follow its flag through the cancel and the
  // retry.
  auto item = window.sharedLinkItems[0];
  // There must be an uploader before the cancel, or no transfer would be there to stop.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return item->uploader() != nullptr; }));
  // Cancel (the cell's button is shown only once pressed: pressed through its action).
  cellAt(window, 0)->cancel();
  EXPECT_EQ(cellAt(window, 0)->symbolName(), "arrow.clockwise.circle.fill");
  EXPECT_EQ(cellAt(window, 0)->errorTextField->text(), "Error");
  EXPECT_FALSE(item->isUploading());
  ASSERT_TRUE(waitUntilIdle(window));  // the direct run ends with the cancelled upload
  // The cancelled file is not in the draft, so the one file that appears later can only come from
  // the retry.
  EXPECT_EQ(links()[0]["files"], json::array());
  // Retry, with the button itself.
  QTest::mouseClick(cellAt(window, 0)->cancelButton, Qt::LeftButton);
  EXPECT_EQ(cellAt(window, 0)->symbolName(), "xmark.circle.fill");
  // The retry goes into the draft that the window made at first; no second link is needed for it.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return links()[0]["files"].size() == 1; }));
  EXPECT_TRUE(item->isUploading());
  EXPECT_EQ(links()[0]["files"][0]["size"], 300000);
}

TEST_F(SharedLinkTest, CancelWithAServiceThatNeverAnswersClosesTheWindowAfterTenSeconds) {
  auto controller = openWindow();
  auto& window = content(*controller);
  window.prepareNormalSharedLinkGeneric(std::vector<std::string>{"130"});
  ASSERT_TRUE(waitForDraft(window));
  // The answer takes 11 seconds, longer than the ten that the window waits.
  admin("POST", "/_emulator/faults", {{"method", "DELETE"}, {"pathPrefix", "/api/v1/shared_links/drafts/"},
                                      {"action", "delay"}, {"delayMs", 11000}});
  const auto start = std::chrono::steady_clock::now();
  QTest::mouseClick(window.cancelButton, Qt::LeftButton);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !controller->window().isVisible(); }, std::chrono::seconds(25)));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Half a second less than ten leaves room for timers that fire a little early, while a window
  // that closed at once would still fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  EXPECT_TRUE(window.isProcessing());  // the indicator is left to the closed window
}

TEST_F(SharedLinkTest, CancelDeletesTheDraftAndClosesTheWindow) {
  auto controller = openWindow();
  auto& window = content(*controller);
  window.prepareNormalSharedLinkGeneric(std::vector<std::string>{"130"});
  ASSERT_TRUE(waitForDraft(window));
  ASSERT_EQ(links().size(), 1u);
  QTest::keyClick(window.titleTextField, Qt::Key_Escape);  // presses Cancel
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !controller->window().isVisible(); }));
  // The draft is gone from the service by the time the window is hidden.
  EXPECT_EQ(links(), json::array());

  // Without a draft the window closes at once, and says why.
  auto second = openWindow();
  QTest::mouseClick(content(*second).cancelButton, Qt::LeftButton);
  // There is nothing to delete and so nothing to wait for. The limit of 5 seconds is below the
  // ten-second wait for a silent service, so closing by way of that wait would fail here.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !second->window().isVisible(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(log.contains("Unexpected."));
}

TEST_F(SharedLinkTest, EveryFieldIsCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    QString title;
    // A pointer to a member, because the table is built before there is a window. It is applied to
    // the window when the case runs; null stands for no choice.
    QRadioButton* CreateSharedLinkViewController::*choice;
    const char* alert;  // none: nothing happens at all
  };
  const Case cases[] = {
      {"empty title before the recipients", "", &CreateSharedLinkViewController::authEmailRadioButton,
       "Title is empty or incorrect."},
      {"no recipients", "t", &CreateSharedLinkViewController::authEmailRadioButton, "Email is empty or incorrect."},
      {"no password", "t", &CreateSharedLinkViewController::authPasswordRadioButton,
       "Password is empty or incorrect."},
      {"no choice", "t", nullptr, nullptr},
  };
  // The default password is not to be had, so the password stays empty.
  admin("POST", "/_emulator/faults",
        {{"pathPrefix", "/api/v1/item_mails/"}, {"action", "status"}, {"status", 500}, {"count", 10}});
  auto controller = openWindow();
  auto& window = content(*controller);
  window.prepareNormalSharedLinkGeneric(std::vector<std::string>{"111"});
  ASSERT_TRUE(waitForDraft(window));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The count below must cover this round's alerts only.
    alerts.clear();
    window.titleTextField->setText(c.title);
    // The last case needs a form in which no button is checked, so the choice of the round before
    // has to be taken back.
    for (QRadioButton* radio : {window.authEmailRadioButton, window.authPasswordRadioButton,
                                window.authNothingRadioButton})
      radio->setChecked(false);
    if (c.choice) QTest::mouseClick(window.*c.choice, Qt::LeftButton);
    desktop::testing::spin(std::chrono::milliseconds(100));
    QTest::mouseClick(window.createButton, Qt::LeftButton);
    // The case without a choice has no event to wait for, so each case gets the same short time in
    // which an alert could appear.
    desktop::testing::spin(std::chrono::milliseconds(100));
    if (c.alert) {
      // Just one alert: in the first case both the title and the recipients are missing, and only
      // the title is reported.
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0].message, c.alert);
      EXPECT_EQ(alerts[0].style, desktop::Alert::Style::critical);
    } else {
      EXPECT_TRUE(alerts.empty());
    }
    // A request under way or a link that is no draft any more would mean that something was sent
    // in spite of the check.
    EXPECT_FALSE(window.isProcessing());
    EXPECT_EQ(links()[0]["draft"], true);
  }
  // The failed default password left the field enabled and empty.
  EXPECT_TRUE(desktop::testing::runUntil([&] { return window.passwordTextField->isEnabled(); }));
  // After the failed request the user can still type a password of their own.
  EXPECT_EQ(window.passwordTextField->text(), "");
}

TEST_F(SharedLinkTest, AFailedCreateKeepsTheFormAndAnUnknownHostIsAFailureLikeAnyOther) {
  auto controller = openWindow();
  auto& window = content(*controller);
  window.prepareNormalSharedLinkGeneric(std::vector<std::string>{"111"});
  ASSERT_TRUE(waitForDraft(window));
  QTest::mouseClick(window.authNothingRadioButton, Qt::LeftButton);
  // Making the draft has already worked; only the PUT that fills it in fails.
  admin("POST", "/_emulator/faults",
        {{"pathPrefix", "/api/v1/shared_links/drafts/"}, {"method", "PUT"}, {"action", "status"}, {"status", 503}});
  QTest::mouseClick(window.createButton, Qt::LeftButton);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !alerts.empty(); }));
  EXPECT_TRUE(waitUntilIdle(window));
  // After the failure there is no sheet, Create can be pressed again, and the link is still a
  // draft, so a second try can go on from here.
  EXPECT_FALSE(window.resultWindowController());
  EXPECT_TRUE(window.createButton->isEnabled());
  EXPECT_EQ(links()[0]["draft"], true);

  // Without this, the wait below would be met at once by the alert of the first failure.
  alerts.clear();
  sharedContainerDefaults().setDomain(std::string("unknown.example.com"));
  QTest::mouseClick(window.createButton, Qt::LeftButton);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !alerts.empty(); }));
  EXPECT_EQ(alerts[0].style, desktop::Alert::Style::critical);
  // The processing state and the indicator must both end on this path too, or the form would stay
  // blocked.
  EXPECT_FALSE(window.isProcessing());
  EXPECT_FALSE(window.progressIndicator->isAnimating());
}

TEST_F(SharedLinkTest, CreateAndCancelWaitWhileALinkIsBeingMade) {
  auto controller = openWindow();
  auto& window = content(*controller);
  window.prepareNormalSharedLinkGeneric(std::vector<std::string>{"111"});
  ASSERT_TRUE(waitForDraft(window));
  QTest::mouseClick(window.authNothingRadioButton, Qt::LeftButton);
  // Holds the PUT back for half a second, which leaves time to look at the buttons while the link
  // is being made.
  admin("POST", "/_emulator/faults", {{"pathPrefix", "/api/v1/shared_links/drafts/"}, {"method", "PUT"},
                                      {"action", "delay"}, {"delayMs", 500}});
  QTest::mouseClick(window.createButton, Qt::LeftButton);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return window.isProcessing(); }));
  EXPECT_FALSE(window.createButton->isEnabled());
  EXPECT_FALSE(window.cancelButton->isEnabled());
  // Calls the handler directly, past the disabled button, so the handler itself has to turn the
  // second run away.
  window.createButtonClicked();  // a second Create while one runs
  ASSERT_TRUE(desktop::testing::runUntil([&] { return window.resultWindowController() != nullptr; }));
  // Counts the PUTs whose path begins with the drafts' address. A second run that got through
  // would make it 2.
  int fills = 0;
  for (const auto& request : emulator_->receivedRequests())
    if (request.method == "PUT" && request.path.rfind("/api/v1/shared_links/drafts/", 0) == 0) ++fills;
  EXPECT_EQ(fills, 1);
}

TEST_F(SharedLinkTest, DatesFollowTheTeamsExpiryAndSnapToTheHour) {
  struct Case {
    std::optional<int64_t> days;
    int64_t expectedDays;
    bool switchOn;
  };
  // Only a positive number of days counts as the team's expiry: 30 gives a date 30 days ahead with
  // the switch on. Zero, a negative number and no number all give 7 days with the switch off, so a
  // usable date is ready when the user turns it on.
  for (const Case& c : {Case{30, 30, true}, Case{0, 7, false}, Case{-3, 7, false}, Case{std::nullopt, 7, false}}) {
    VQMEnterprise enterprise{"e1", "Team", "OBJECT STORAGE", std::nullopt};
    enterprise.sharedLinkExpirationDays = c.days;
    // Has to come before the window opens, because the dates are worked out when it loads.
    delegate().setEnterprise(enterprise);
    const QDateTime before = QDateTime::currentDateTime();
    auto controller = openWindow();
    auto& window = content(*controller);
    EXPECT_EQ(window.enableExpiredDateSwitch->isChecked(), c.switchOn);
    EXPECT_EQ(window.expiredDatePicker->isEnabled(), c.switchOn);
    ASSERT_TRUE(window.defaultExpiredDate);
    // The window reads the clock a moment after `before` was taken, so the two may differ by a few
    // seconds.
    EXPECT_LE(std::llabs(before.addDays(c.expectedDays).secsTo(*window.defaultExpiredDate)), 5);
    // Off and on again brings back the load-time date.
    window.expiredDatePicker->setDateTime(QDateTime(QDate(2030, 1, 1), QTime(9, 0)));
    // The switch is moved to its other state and back, whichever it began with. The date set by
    // hand must give way to the one from loading.
    window.enableExpiredDateSwitch->setChecked(!c.switchOn);
    window.enableExpiredDateSwitch->setChecked(c.switchOn);
    EXPECT_EQ(window.expiredDatePicker->dateTime().toSecsSinceEpoch(), window.defaultExpiredDate->toSecsSinceEpoch());
  }
  auto controller = openWindow();
  auto& window = content(*controller);
  // The title takes its date from Tokyo, not from the machine: at 16:00 UTC it is already 01:00 of
  // the next day there.
  EXPECT_EQ(window.titleTextField->text(),
            QString::fromUtf8("ファイルリンク ") +
                QDateTime::currentDateTime().toTimeZone(QTimeZone("Asia/Tokyo")).toString("yyyy-MM-dd"));
  EXPECT_EQ(window.startedDatePicker->dateTime().time().minute(), 0);
  // The time is cut down to its hour, never rounded up: 14:37:12 becomes 14:00.
  EXPECT_EQ(CreateSharedLinkViewController::truncatedToHour(QDateTime(QDate(2027, 1, 2), QTime(14, 37, 12))),
            QDateTime(QDate(2027, 1, 2), QTime(14, 0)));
  window.startedDatePicker->setEnabled(true);
  // The picker does the same with a date that is set on it: 9:45 becomes 9:00, although 10:00
  // would be nearer.
  window.startedDatePicker->setDateTime(QDateTime(QDate(2027, 1, 2), QTime(9, 45)));
  EXPECT_EQ(window.startedDatePicker->dateTime().time(), QTime(9, 0));

  // The request's dates are written in Tokyo; switches off leave them out.
  QTest::mouseClick(window.authNothingRadioButton, Qt::LeftButton);
  window.enableStartedDateSwitch->setChecked(true);
  // The picker works in local time, so the Tokyo time is converted first. The request must give
  // back the same moment with +09:00, whatever zone the machine is in.
  window.startedDatePicker->setDateTime(
      QDateTime(QDate(2027, 1, 2), QTime(10, 0), QTimeZone("Asia/Tokyo")).toLocalTime());
  window.enableExpiredDateSwitch->setChecked(false);
  auto request = window.makeSharedLinkRequest(false);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->startedAt, "2027-01-02T10:00:00+09:00");
  EXPECT_FALSE(request->expiredAt);
  EXPECT_EQ(request->itemIDs, std::vector<std::string>{});  // normal: a list, even empty
  // The argument says whether the link is a direct one. No list at all differs from an empty list,
  // which a normal link still sends.
  EXPECT_FALSE(window.makeSharedLinkRequest(true)->itemIDs);  // direct: none at all
  window.enableStartedDateSwitch->setChecked(false);
  // The picker still holds its date; the switch alone decides whether the request has one.
  EXPECT_FALSE(window.makeSharedLinkRequest(false)->startedAt);
}

TEST_F(SharedLinkTest, ThePasswordPopoverShowsThePasswordForFiveSeconds) {
  auto controller = openWindow();
  auto& window = content(*controller);
  window.passwordTextField->setText("s3cret-pw");
  // No password choice was made in this test, so the button is enabled by hand; a click on a
  // disabled button would do nothing.
  window.showPasswordButton->setEnabled(true);
  QTest::mouseClick(window.showPasswordButton, Qt::LeftButton);
  ASSERT_TRUE(window.isPasswordPopoverShown());
  // The popover has a field of its own, found by its object name, that shows the password in
  // readable form.
  auto* shown = window.passwordPopover->view()->findChild<QLineEdit*>("passwordPopoverTextField");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text(), "s3cret-pw");
  EXPECT_FALSE(window.showPasswordButton->isEnabled());
  window.passwordPopover->view()->hide();  // a click outside
  // Hiding the popover early does not bring the button back. It depends on the five seconds, not
  // on the popover being visible.
  desktop::testing::spin(std::chrono::milliseconds(500));
  EXPECT_FALSE(window.showPasswordButton->isEnabled());  // for the whole 5 s
  // The limit is well above the five seconds, so a slow machine does not fail the test.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return window.showPasswordButton->isEnabled(); },
                                         std::chrono::seconds(10)));
  EXPECT_FALSE(window.isPasswordPopoverShown());
}

TEST_F(SharedLinkTest, TheTableTakesDroppedFilesAndRemovesTheSelectedItem) {
  auto controller = openWindow();
  auto& window = content(*controller);
  // A file inside the domain. Its parent folder serves below as something that can be dropped but
  // not shared.
  const auto file = system_->pathOf("130");
  const auto folderPath = file.parent_path();
  const auto outside = writeLocalFile("outside.txt", "o");
  auto url = [](const std::filesystem::path& p) { return desktop::fileURL(p).absoluteString(); };

  // A drop that carries no list of files is refused outright.
  EXPECT_FALSE(window.itemsTableView->acceptDrop(std::nullopt));
  // One usable file is enough for the drop to be accepted. The folder, the file that does not
  // exist and the text that is no URL are passed over, which leaves only "130".
  EXPECT_TRUE(window.itemsTableView->acceptDrop(std::vector<std::string>{
      url(folderPath), url(file), url(folder.path() / "gone.txt"), "not a url"}));
  ASSERT_TRUE(waitForDraft(window));
  ASSERT_EQ(window.sharedLinkItems.size(), 1u);
  EXPECT_EQ(window.sharedLinkItems[0]->itemID(), "130");
  // Copied, because the next drop replaces the window's value and the two are compared.
  const auto firstDraft = *window.draftSharedLinkID;

  // A second drop makes a new draft; a file outside the domain ends it.
  EXPECT_TRUE(window.itemsTableView->acceptDrop(std::vector<std::string>{url(system_->pathOf("111")), url(outside)}));
  // Both conditions are needed: a changed id shows that the new draft was made, and being idle
  // shows that the run has ended at the outside file.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return window.draftSharedLinkID != firstDraft && !window.isProcessing(); }));
  EXPECT_EQ(window.sharedLinkItems.size(), 2u);
  EXPECT_TRUE(log.contains("the file is in no domain"));

  // Removing needs a selected row; the last removal disables the segment.
  window.itemsTableView->clearSelection();
  // Clearing the selection leaves the current cell in place, so it is unset as well; only then
  // does the table have no row that could be removed.
  window.itemsTableView->setCurrentCell(-1, -1);
  window.removeSelectedItem();
  EXPECT_EQ(window.sharedLinkItems.size(), 2u);
  window.reloadItemsTable();
  for (int i = 0; i < 2; ++i) {
    // Row 0 both times, since the second item moves up when the first is removed.
    window.itemsTableView->selectRow(0);
    QTest::mouseClick(window.itemsSegmentedControl->segment(1), Qt::LeftButton);
  }
  EXPECT_TRUE(window.sharedLinkItems.empty());
  // Segment 1 removes, and with an empty list there is nothing for it to act on.
  EXPECT_FALSE(window.itemsSegmentedControl->isEnabled(1));
  EXPECT_EQ(window.viewFor("FileNameColumn", 0), nullptr);  // beyond the list
  // With one item in the list, row 0 exists, so the empty result for "OtherColumn" comes from the
  // unknown column and not from a missing row.
  window.addNormalSharedLinkItem("111", system_->pathOf("111"), true);
  EXPECT_EQ(window.viewFor("OtherColumn", 0), nullptr);
  EXPECT_EQ(window.viewFor("FileNameColumn", 5), nullptr);

  // The add segment opens the domain's root and lists the chosen file.
  std::optional<std::filesystem::path> shownFolder;
  // Answers in place of the file dialog: it records the folder that the panel was to open in and
  // returns "120" as the choice. It refers to local variables, so it is reset as soon as the
  // choice has been listed.
  desktop::OpenPanel::setPresenterForTesting([&](const desktop::OpenPanel& panel, desktop::Window*) {
    shownFolder = panel.directoryURL;
    return std::pair{desktop::OpenPanel::ok, std::vector<std::filesystem::path>{system_->pathOf("120")}};
  });
  QTest::mouseClick(window.itemsSegmentedControl->segment(0), Qt::LeftButton);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return window.sharedLinkItems.size() == 2; }));
  desktop::OpenPanel::setPresenterForTesting({});
  EXPECT_EQ(shownFolder, folder.path() / "Files");
  // The chosen file goes after the item that was already there.
  EXPECT_EQ(window.sharedLinkItems[1]->itemID(), "120");
}

}  // namespace
}  // namespace orvane::testing
