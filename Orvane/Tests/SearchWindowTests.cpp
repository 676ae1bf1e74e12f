// The search panel on offscreen widgets against the emulator, signed in as
// alice: the pause and Return, no hits, many hits, a failing search, a
// cancelled one answered late, reveals of a file and a folder, Escape and
// losing the keyboard; and the cells' texts.
#include <gtest/gtest.h>

#include <httplib.h>

#include <QHeaderView>
#include <QLineEdit>
#include <QProgressBar>
#include <QTableView>
#include <QTest>

#include "Common/Date.h"
#include "Orvane/Sources/UserInterface/SearchViewController.h"
#include "Orvane/Sources/UserInterface/SearchWindowController.h"
#include "SharedLink/SharedLinkFixture.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Types into the search panel as a user would and follows each keyword to the emulator and back
// into the table. The emulator's request log shows what was asked, the view's items and table show
// what came of it, and the fake workspace records reveals. The pause after typing runs on a manual
// clock, so it passes only when a test advances it, while the emulator's delays take real time.
// SetUp() empties the request log last, so searched() lists only the test's own searches.
class SearchWindowTest : public SharedLinkTest {
 protected:
  void SetUp() override {
    SharedLinkTest::SetUp();
    // The base fixture gives places only to the three files; this gives the volume itself one.
    system_->addFolder("100", "Sales");
    // Has to come before the window is made key, because the panel picks its backend for the
    // domain when it is shown. It cannot come before the base SetUp(), as host() needs the
    // emulator's port.
    delegate().setDomain(fileprovider::Domain(host(), "Orvane"));
    controller = std::make_shared<SearchWindowController>();
    view = controller->searchViewController();
    view->setClock(clock);
    controller->showWindow();
    controller->window().makeKeyAndOrderFront();
    desktop::testing::spin();
    httplib::Client("127.0.0.1", emulator_->port()).Delete("/_emulator/requests");
  }
  void TearDown() override {
    // The window and its view go first, while the service they may still be talking to is running.
    view.reset();
    controller.reset();
    SharedLinkTest::TearDown();
  }

  // The keywords the emulator was asked to search for, in order.
  std::vector<std::string> searched() {
    std::vector<std::string> keywords;
    for (const auto& request : admin("GET", "/_emulator/requests")) {
      if (request.value("path", "") == "/api/v1/search") keywords.push_back(request["query"].value("keyword", ""));
    }
    return keywords;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& item : view->searchItems()) all.push_back(item.name);
    return all;
  }
  bool idle() const { return view->searchIndicatorView()->isHidden(); }
  void type(const std::string& text) { QTest::keyClicks(view->keywordField(), QString::fromStdString(text)); }
  void press(Qt::Key key) { QTest::keyClick(view->keywordField(), key); }
  // Return in the field, and the search it starts answered.
  void search(const std::string& keyword) {
    view->keywordField()->clear();
    type(keyword);
    press(Qt::Key_Return);
    // Looks at the last keyword only, so searching for the same word twice in a row would pass
    // here before the second request arrived.
    ASSERT_TRUE(desktop::testing::runUntil([&] { return searched().size() && searched().back() == keyword; }));
    // Answered: the indicator stopped, and rows that came are selected.
    SCOPED_TRACE(keyword);
    // A recorded request is not yet an answered one, hence the wait for the indicator. Rows must
    // also have their selection, which the tests of Return rely on; an empty result has none to
    // wait for.
    ASSERT_TRUE(desktop::testing::runUntil([&] {
      return idle() && log.contains("👺 Searching: \"" + keyword + "\"") &&
             (view->searchItems().empty() || view->itemsTableView()->selectionModel()->hasSelection());
    })) << idle() << " " << view->searchItems().size();
    desktop::testing::spin();
  }

  std::shared_ptr<foundation::ManualClock> clock = std::make_shared<foundation::ManualClock>();
  std::shared_ptr<SearchWindowController> controller;
  std::shared_ptr<SearchViewController> view;
};

TEST_F(SearchWindowTest, TypingWaitsTwoSecondsAndReturnSearchesAtOnce) {
  EXPECT_EQ(view->keywordField()->placeholderText().toStdString(), "Search in Orvane - ⌥⌘J");
  EXPECT_TRUE(view->itemsTableView()->horizontalHeader()->isHidden());
  type("pl");
  // The search has to be asleep on the manual clock before the next step: time advanced before a
  // sleeper is registered would not count for it.
  ASSERT_TRUE(clock->waitForSleepers(1));
  type("a");  // cancels the waiting search of "pl"
  ASSERT_TRUE(desktop::testing::runUntil([&] { return log.contains("👺 Cancel searching \"pl\""); }));
  ASSERT_TRUE(clock->waitForSleepers(1));
  EXPECT_TRUE(searched().empty());
  // Ends the pause of the one search still waiting. The request list below then holds "pla" alone,
  // which shows that "pl" was dropped before it was sent.
  clock->advance(2s);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return names() == std::vector<std::string>{"plan.txt"} && idle(); }));
  EXPECT_EQ(searched(), std::vector<std::string>{"pla"});
  desktop::testing::spin();
  EXPECT_FALSE(view->itemsTableView()->horizontalHeader()->isHidden());
  EXPECT_EQ(view->itemsTableView()->currentIndex().row(), 0);
  auto* model = view->itemsTableView()->model();
  std::vector<std::string> row;
  for (int column = 0; column < model->columnCount(); ++column) {
    row.push_back(model->index(0, column).data().toString().toStdString());
  }
  ASSERT_TRUE(view->searchItems()[0].modificationDate);
  // The size is that of the seeded content "the plan", eight characters. The date is formatted
  // from the item itself, since the emulator sets it.
  EXPECT_EQ(row, (std::vector<std::string>{"plan.txt", "txt", "8 bytes",
                                           mediumString(*view->searchItems()[0].modificationDate), "file"}));

  // Only spaces: nothing is asked and the rows stay.
  view->keywordField()->setText("   ");
  // Setting the text from code does not emit Qt's textEdited signal, so the change handler is
  // called directly.
  view->controlTextDidChange();
  desktop::testing::spin();
  EXPECT_EQ(names(), std::vector<std::string>{"plan.txt"});

  // Return asks at once and gives the table the keyboard.
  view->keywordField()->setText("notes");
  // The clock is not advanced from here on, so an answer proves that Return skips the pause.
  press(Qt::Key_Return);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return names() == std::vector<std::string>{"notes.txt"}; }));
  EXPECT_EQ(searched(), (std::vector<std::string>{"pla", "notes"}));
  ASSERT_TRUE(desktop::testing::runUntil([&] { return view->itemsTableView()->hasFocus(); }));
  desktop::testing::saveScreenshot(*controller->window().widget(), "search-window");
}

TEST_F(SearchWindowTest, NoHitsManyHitsAndAFailingSearch) {
  // Sixty matches are more than one page of 50, so the count below shows that no second page is
  // fetched.
  for (int i = 0; i < 60; ++i) {
    admin("POST", "/_emulator/items/files", {{"parentId", "100"}, {"name", "many-" + std::to_string(i) + ".txt"}, {"content", "m"}});
  }
  search("zzz");
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(view->itemsTableView()->horizontalHeader()->isHidden());
  search("many-");
  EXPECT_EQ(names().size(), 50u);  // the first page only
  // The 50 rows of the search before are still in the table, so the empty list afterwards shows
  // that a failed search clears them.
  admin("POST", "/_emulator/faults", {{"pathPrefix", "/api/v1/search"}, {"action", "status"}, {"status", 400}});
  search("plan");
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(log.anyLineContains("error [SearchViewController]"));
}

TEST_F(SearchWindowTest, ACancelledSearchAnsweredLateDoesNotReplaceTheNewerOne) {
  admin("POST", "/_emulator/faults", {{"pathPrefix", "/api/v1/search"}, {"action", "delay"}, {"delayMs", 1500}});
  type("plan");
  press(Qt::Key_Return);
  // Waits until the emulator has the first request, so that the second search cancels one in
  // flight and not one still unsent.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return searched() == std::vector<std::string>{"plan"}; }));
  view->keywordField()->setText("notes");
  press(Qt::Key_Return);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return names() == std::vector<std::string>{"notes.txt"}; }));
  // Long after the first answer was due, the rows are still the newer ones.
  desktop::testing::spin(2500ms);
  EXPECT_EQ(names(), std::vector<std::string>{"notes.txt"});
}

TEST_F(SearchWindowTest, ARowRevealsItsPlaceAFolderAsAFile) {
  const auto reports = admin("POST", "/_emulator/items/folders", {{"parentId", "100"}, {"name", "Reports"}});
  // The emulator chose the id, so the fake system is told the same one; without it the reveal
  // could not be turned into a path.
  system_->addFolder(reports.value("id", ""), "Sales/Reports");
  search("Reports");
  ASSERT_EQ(names(), std::vector<std::string>{"Reports"});
  auto* model = view->itemsTableView()->model();
  EXPECT_EQ(model->index(0, 4).data().toString().toStdString(), "folder");
  EXPECT_EQ(model->index(0, 2).data().toString().toStdString(), "");
  // Return on the selected row.
  QTest::keyClick(view->itemsTableView(), Qt::Key_Return);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return workspace->revealedFiles().size() == 1; }, 10s))
      << log.contains("👺 Row selected 0") << " selected rows "
      << view->itemsTableView()->selectionModel()->selectedRows().size();
  // The revealed path is the folder itself below the fake system's root, not its content.
  EXPECT_EQ(workspace->revealedFiles()[0], std::vector<std::filesystem::path>{folder.path() / "Files" / "Sales" / "Reports"});
  EXPECT_TRUE(log.contains("👺 Row selected 0"));

  // A double-click on a file.
  search("plan");
  ASSERT_EQ(names(), std::vector<std::string>{"plan.txt"});
  desktop::testing::spin();
  const auto rect = view->itemsTableView()->visualRect(model->index(0, 0));
  // An empty rectangle would mean the row is not laid out, and the clicks below would miss it.
  ASSERT_FALSE(rect.isEmpty());
  // Mouse events of a Qt item view go to its viewport, and visualRect() is in the viewport's
  // coordinates.
  QTest::mouseClick(view->itemsTableView()->viewport(), Qt::LeftButton, {}, rect.center());
  QTest::mouseDClick(view->itemsTableView()->viewport(), Qt::LeftButton, {}, rect.center());
  ASSERT_TRUE(desktop::testing::runUntil([&] { return workspace->revealedFiles().size() == 2; }));
  EXPECT_EQ(workspace->revealedFiles()[1], std::vector<std::filesystem::path>{system_->pathOf("111")});
  EXPECT_TRUE(log.contains("👺 Row double clicked 0"));

  // An item the system cannot place is only logged; an empty area does nothing.
  search("photo");
  system_->addItem("120", "Sales/photo.png");
  // Row -1 is no row, so the number of reveals stays at two.
  view->tableViewDoubleAction(-1);
  desktop::testing::spin();
  EXPECT_EQ(workspace->revealedFiles().size(), 2u);
}

TEST_F(SearchWindowTest, EscapeClearsThenClosesAndLosingTheKeyboardCloses) {
  type("plan");
  press(Qt::Key_Escape);
  EXPECT_TRUE(view->keywordField()->text().isEmpty());
  EXPECT_TRUE(controller->window().isVisible());
  press(Qt::Key_Escape);
  EXPECT_FALSE(controller->window().isVisible());
  ASSERT_TRUE(clock->waitForSleepers(0));
  EXPECT_TRUE(searched().empty());

  // Shown again, the panel is reset; another window taking the keyboard
  // closes it.
  controller->window().makeKeyAndOrderFront();
  // The panel must first have the keyboard, or there would be nothing for the other window to take
  // away.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return controller->window().widget()->isActiveWindow(); }));
  EXPECT_TRUE(view->keywordField()->text().isEmpty());
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !controller->window().isVisible(); }));
}

TEST_F(SearchWindowTest, ADomainOfNoKnownHostSearchesNothing) {
  delegate().setDomain(fileprovider::Domain("nowhere.example.com", "Orvane"));
  // Closing and showing the panel again makes it choose its backend anew, this time for the
  // unknown host.
  controller->window().close();
  controller->window().makeKeyAndOrderFront();
  desktop::testing::spin();
  EXPECT_FALSE(view->backend());
  type("plan");
  press(Qt::Key_Return);
  desktop::testing::spin(300ms);
  EXPECT_TRUE(searched().empty());
  EXPECT_TRUE(log.contains("No service host for the domain: \"plan\" is not searched"));
  EXPECT_TRUE(idle());
}

TEST(SearchCellTests, EachColumnShowsItsText) {
  VQMItem folder;
  // A dot in a folder's name starts no extension, and a folder's size is not shown although one is
  // set here.
  folder.name = "Reports.2024";
  folder.isFolder = true;
  folder.size = 4096;
  VQMItem file;
  file.name = "scan.pdf";
  file.size = 1536;
  file.modificationDate = dateFromISO8601("2023-11-14T22:13:20.000Z");
  VQMItem bare;
  bare.name = "README";
  struct Case {
    // A reference, so the items above have to outlive the table of cases.
    const VQMItem& item;
    std::vector<std::string> texts;  // name, ext, size, modified_at, type, unknown
  };
  const std::vector<Case> cases = {
      {folder, {"Reports.2024", "", "", "", "folder", ""}},
      {file, {"scan.pdf", "pdf", "2 KB", mediumString(*file.modificationDate), "file", ""}},
      {bare, {"README", "", "", "", "file", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.name);
    std::vector<std::string> texts;
    for (const char* column : {"name", "ext", "size", "modified_at", "type", "other"}) {
      texts.push_back(SearchViewController::cellText(column, c.item));
    }
    EXPECT_EQ(texts, c.texts);
  }
  // Units are steps of 1024, with no decimals for KB, one for MB and two above. 1536 bytes are 1.5
  // KB and round to 2 KB. 1048575 bytes are one short of a megabyte and would round to 1024 KB, so
  // they move up to 1.0 MB.
  const std::vector<std::pair<int64_t, std::string>> sizes = {
      {0, "Zero KB"},         {1, "1 byte"},          {1023, "1023 bytes"},     {1024, "1 KB"},
      {1536, "2 KB"},         {1048575, "1.0 MB"},    {1572864, "1.5 MB"},      {1073741824, "1.00 GB"},
      {5368709120, "5.00 GB"}, {1099511627776, "1.00 TB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(SearchViewController::byteCountString(bytes), text) << bytes;
}

}  // namespace
}  // namespace orvane::testing
