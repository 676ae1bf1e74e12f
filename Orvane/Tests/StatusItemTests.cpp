// The status item and its menus per launch mode, the account lines, the
// about panel, the search and shared-link presenters, the global shortcut,
// and the credential observer.
#include <gtest/gtest.h>

#include <atomic>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>

#include "Common/Date.h"
#include "Common/KeychainManager.h"
#include "Common/OAuthManager.h"
#include "Common/OAuthRefresher.h"
#include "Common/SharedContainerDefaults.h"
#include "HostFixture.h"
#include "Orvane/Sources/UserInterface/SharedLink/CreateSharedLinkViewController.h"
#include "Platform/Desktop/Image.h"
#include "Platform/Desktop/OpenPanel.h"
#include "Platform/Desktop/StatusItem.h"
#include "Platform/Foundation/DistributedNotificationCenter.h"

namespace orvane::testing {
namespace {

using Titles = std::vector<std::string>;

// Visible titles in menu order, with "-" for a separator. The account entry is missing because it
// shows only after sign-in.
const Titles beforeSignIn{"Search in Orvane...", "Create Shared Link...", "-", "Disconnect", "Reimport",
                          "Export Log...", "Settings", "About Orvane", "Log Out", "Quit Orvane"};

// Follows one stand-alone launch from signed out to signed in, on a desktop where the item has to
// live in a window.
TEST_F(HostTest, TheStatusItemCarriesTheMenuOfItsLaunchMode) {
  launch();
  auto* item = delegate().statusItem();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->button(), nullptr);  // no tray offscreen: the window stands in
  ASSERT_NE(item->fallbackWindow(), nullptr);
  EXPECT_TRUE(log.contains("Status item shown in a window of its own (the desktop has no system tray)"));
  // Compares pointers: the item shows the very menu the delegate holds, so later changes made
  // through menus() appear in it.
  EXPECT_EQ(item->menu(), delegate().menus().statusItemMenu);
  EXPECT_EQ(item->menu()->visibleTitles(), beforeSignIn);
  EXPECT_TRUE(delegate().globalShortcut().hasKeyDownHandler());

  // After sign-in the account lines appear; in a stand-alone launch with
  // logout and settings.
  delegate().updateMenu("Sales Team", VQMUser{"u1", "alice", std::nullopt, std::nullopt, false});
  // Sign-in adds one entry at the top and leaves the order of the rest alone, so the expected list
  // is the old one with "Account" put in front.
  Titles signedIn = beforeSignIn;
  signedIn.insert(signedIn.begin(), "Account");
  EXPECT_EQ(item->menu()->visibleTitles(), signedIn);
  EXPECT_EQ(delegate().menus().userNameMenuItem->title(), "alice");
  EXPECT_EQ(delegate().menus().teamNameMenuItem->title(), "Sales Team");
  // Without a user the lines keep their titles.
  delegate().updateMenu(std::nullopt, std::nullopt);
  EXPECT_EQ(delegate().menus().userNameMenuItem->title(), "alice");

  // The menu as a user sees it, kept as a test artefact.
  QMenu* menu = item->menu()->qMenu();
  // popup() returns at once, unlike exec(), so the test itself has to run the event loop until the
  // menu is visible.
  menu->popup(QPoint(20, 20));
  ASSERT_TRUE(desktop::testing::runUntil([&] { return menu->isVisible(); }));
  // Lets pending paint events through before the picture is taken.
  desktop::testing::spin();
  const auto shot = desktop::testing::saveScreenshot(*menu, "status-menu");
  EXPECT_GT(std::filesystem::file_size(shot), 0u);
  menu->hide();
  // Every command has its action.
  for (const char* command : {"searchInOrvane:", "createDirectSharedLink:", "disconnect:", "reimport:", "exportLog:",
                              "toggleLaunchAtLogin:", "createSharedLink:", "showAboutPanel:", "terminate:"}) {
    // Looks items up by command and not by title, so a changed wording does not matter here.
    EXPECT_TRUE(item->menu()->itemWithIdentifier(command)->isEnabled()) << command;
  }
}

// The launch arguments decide the mode: "-ORVANE" gives the dependent one, an orvaneauth: link the
// authenticator. Both are covered here, each with a launch of its own.
TEST_F(HostTest, ADependentLaunchHidesLogoutAndSettingsAndTheAuthenticatorHasItsMenu) {
  launch({"-ORVANE"});
  delegate().updateMenu("Sales Team", VQMUser{"u1", "alice", std::nullopt, std::nullopt, false});
  EXPECT_TRUE(delegate().menus().logoutMenuItem->isHidden());
  EXPECT_TRUE(delegate().menus().settingsMenuItem->isHidden());
  EXPECT_FALSE(delegate().menus().accountMenuItem->isHidden());

  // The mode is settled at launch, so the fixture is rebuilt by hand for the second one. SetUp()
  // has to follow, because the framework calls TearDown() once more when the test ends.
  TearDown();
  SetUp();
  launch({}, {"orvaneauth://launch"});
  EXPECT_EQ(delegate().statusItem()->menu()->visibleTitles(),
            (Titles{"Show Sign-in Window", "-", "About Orvane", "Quit Orvane"}));
}

TEST_F(HostTest, WithATrayTheButtonCarriesTheSymbolAndTooltip) {
  // Has to come before launch(), which makes the status item and there chooses between tray button
  // and window.
  desktop::StatusBar::system().setTrayAvailableForTesting(true);
  // Registers the images by name, so that the button finds its symbol.
  registerMainStoryboardImages();
  launch();
  auto* button = delegate().statusItem()->button();
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->image().has_value());
  EXPECT_TRUE(button->isTemplateImage());
  EXPECT_EQ(button->toolTip(), "Orvane");
}

// Shows the panel twice, before and after a launch, to see the credits line change from "None" to
// the launched host.
TEST_F(HostTest, TheAboutPanelShowsTheVersionAndTheInitialDomain) {
  registerMainStoryboardImages();
  // Makes the delegate without launching it, the one state in which there is no initial domain.
  makeDelegate();
  delegate().showAboutPanel();  // before any launch: no initial domain
  QWidget* panel = desktop::Application::shared()->aboutPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->findChild<QLabel*>("AboutCredits")->text(), "None");
  launch();
  delegate().menus().statusItemMenu->itemWithIdentifier("showAboutPanel:")->performAction();
  // Fetched again, so the test does not depend on whether the second showing reuses the first
  // panel.
  panel = desktop::Application::shared()->aboutPanel();
  EXPECT_EQ(panel->findChild<QLabel*>("AboutCredits")->text().toStdString(), productionHost);
  EXPECT_EQ(panel->findChild<QLabel*>("AboutName")->text(), "Orvane");
  EXPECT_TRUE(panel->findChild<QLabel*>("AboutVersion")->text().startsWith("Version "));
  EXPECT_TRUE(panel->findChild<QLabel*>("AboutCopyright")->text().contains("All rights reserved."));
  desktop::testing::spin();
  desktop::testing::saveScreenshot(*panel, "about-panel");
}

// An empty view is enough here: the test looks only at the window's visibility and at how often it
// was made key.
class FakeSearchWindowController final : public desktop::WindowController {
 public:
  FakeSearchWindowController() : desktop::WindowController(std::make_shared<desktop::ViewController>()) {}
};

// Counts two things apart: how often the storyboard makes a controller, and how often its window
// is made key. Showing the window again must raise only the second.
TEST_F(HostTest, TheSearchWindowIsMadeOnceAndTakesTheKeyboardAfterADelay) {
  int made = 0;
  // The factory holds a reference to the local counter, so it must be unregistered before the test
  // returns.
  desktop::Storyboard::named("Main").registerController("SearchWindowController", [&] {
    ++made;
    return std::make_shared<FakeSearchWindowController>();
  });
  launch();
  // The shortcut's handler is the search window.
  delegate().globalShortcut().keyDown();
  // The window is not there yet when keyDown() returns; the event loop has to run first.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return delegate().searchWindowController() != nullptr; }));
  auto& window = delegate().searchWindowController()->window();
  EXPECT_TRUE(window.isVisible());
  // Being visible and taking the keyboard are separate steps, so the key count gets a wait of its
  // own.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return window.makeKeyCount() == 1; }));
  delegate().showSearchWindow();
  ASSERT_TRUE(desktop::testing::runUntil([&] { return window.makeKeyCount() == 2; }));
  EXPECT_EQ(made, 1);

  // No running application answers to the name: the window is not made key.
  desktop::Application::shared()->setRunningApplicationsForTesting(
      std::vector<desktop::RunningApplication>{{"Files", "org.example.files", {}}});
  delegate().showSearchWindow();
  // Nothing can be waited for when nothing should happen, so the loop runs for a fixed time, meant
  // to outlast the delay before a window is made key.
  desktop::testing::spin(std::chrono::milliseconds(300));
  EXPECT_EQ(window.makeKeyCount(), 2);
  desktop::Storyboard::named("Main").unregisterController("SearchWindowController");
}

// No factory is registered for the search window here, so asking for it must leave the controller
// null and not fail.
TEST_F(HostTest, WithoutASearchWindowTheShortcutDoesNothing) {
  launch();
  delegate().showSearchWindow();
  desktop::testing::spin(std::chrono::milliseconds(200));
  EXPECT_EQ(delegate().searchWindowController(), nullptr);
}

// Writes each request to the fixture's recorder in place of preparing a link, so a test can tell
// item requests from file requests by the first word.
class FakeSharedLinkViewController final : public CreateSharedLinkViewController {
 public:
  explicit FakeSharedLinkViewController(Recorder& recorder) : recorder_(recorder) {}
  using CreateSharedLinkViewController::prepareNormalSharedLinkGeneric;
  // The using-declaration above keeps the base's other overloads visible, which this override
  // would hide. One call gives one entry: {"b2", "c3"} becomes "items b2 c3", so a batch that was
  // split up would show.
  void prepareNormalSharedLinkGeneric(const std::vector<std::string>& itemIDs) override {
    std::string call = "items";
    for (const auto& id : itemIDs) call += " " + id;
    recorder_.add(call);
  }
  void prepareDirectSharedLink(const std::vector<std::filesystem::path>& files) override {
    std::string call = "files";
    for (const auto& file : files) call += " " + file.string();
    recorder_.add(call);
  }

 private:
  // Not owned: the recorder has to outlive each controller made with it.
  Recorder& recorder_;
};

// Takes one window through its states: opened by an item request, joined by a second, refusing a
// file request, closed, and opened anew by the same file request.
TEST_F(HostTest, SharedLinkRequestsJoinTheOpenWindowAndFileRequestsWaitForItToClose) {
  int made = 0;
  desktop::Storyboard::named("SharedLink").registerController("CreateSharedLinkWindowController", [&] {
    ++made;
    return std::make_shared<desktop::WindowController>(std::make_shared<FakeSharedLinkViewController>(recorder),
                                                       "CreateSharedLinkWindow");
  });
  launch();
  // Drops what the launch recorded, so that the check for no calls below speaks of the request
  // alone.
  recorder.clear();
  delegate().showCreateSharedLinkWindow(std::vector<std::string>{"a1"});
  EXPECT_TRUE(recorder.calls().empty());  // always after the asking event
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("items a1"); }));
  auto controller = delegate().createSharedLinkWindowController();
  ASSERT_NE(controller, nullptr);
  EXPECT_TRUE(controller->window().isVisible());

  delegate().showCreateSharedLinkWindow(std::vector<std::string>{"b2", "c3"});
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("items b2 c3"); }));
  // The same controller as before: the second item request was handed to the open window.
  EXPECT_EQ(delegate().createSharedLinkWindowController(), controller);
  // Emptied so that the wait below counts only the two lines of the refused request.
  output.clear();
  delegate().showCreateSharedLinkWindow(std::vector<std::filesystem::path>{"/tmp/report.pdf"});
  ASSERT_TRUE(desktop::testing::runUntil([&] { return output.size() == 2; }));
  // The new window's controller is made (and says so) before it is dropped.
  EXPECT_EQ(output, (std::vector<std::string>{"init(coder:) called", "Exist window"}));
  EXPECT_FALSE(recorder.contains("files /tmp/report.pdf"));

  // Closing the window ends it; a file request then opens a new one.
  controller->window().close();
  // Closing also clears the delegate's controller; otherwise the next file request would be
  // refused again.
  EXPECT_EQ(delegate().createSharedLinkWindowController(), nullptr);
  delegate().showCreateSharedLinkWindow(std::vector<std::filesystem::path>{"/tmp/report.pdf"});
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("files /tmp/report.pdf"); }));
  // The file request made a controller of its own even while refused.
  EXPECT_EQ(made, 3);
  desktop::Storyboard::named("SharedLink").unregisterController("CreateSharedLinkWindowController");

  // Without the storyboard entry nothing opens.
  delegate().createSharedLinkWindowController()->window().close();
  delegate().showCreateSharedLinkWindow(std::vector<std::string>{"d4"});
  desktop::testing::spin();
  EXPECT_FALSE(recorder.contains("items d4"));
}

TEST_F(HostTest, QuittingAnswersLaterOnceTheDomainIsDown) {
  launch();
  recorder.clear();
  desktop::Application::shared()->terminate();
  // terminate() returns with the answer still open; "terminated" is recorded only after the event
  // loop has run.
  EXPECT_TRUE(desktop::Application::shared()->isWaitingForTerminationReply());
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("terminated"); }));
  // No domain was launched: nothing to take down first.
  EXPECT_EQ(recorder.calls(), std::vector<std::string>{"terminated"});
  EXPECT_TRUE(fileProviderSystem->calls().empty());
  EXPECT_TRUE(log.contains("NSApplication.TerminateReply.terminateLater"));
}

TEST_F(HostTest, TheWillTerminateNoticeIsPostedWithoutObjectOrInformation) {
  auto center = foundation::DistributedNotificationCenter::defaultCenter();
  // Guards the list because the observer may be called on another thread while the test polls it.
  std::mutex mutex;
  std::vector<foundation::Notification> seen;
  auto observer = center->addObserver(AppDelegate::willTerminate, std::nullopt, nullptr,
                                      [&](const foundation::Notification& n) {
                                        std::lock_guard lock(mutex);
                                        seen.push_back(n);
                                      });
  launch();
  launchDomain("127.0.0.1:1");
  // Called directly and not through terminate(), so the notice is seen apart from the
  // terminate-later answer.
  delegate().applicationWillTerminate();
  ASSERT_TRUE(desktop::testing::runUntil([&] {
    std::lock_guard lock(mutex);
    return !seen.empty();
  }));
  // The quit's domain removal runs on a task of its own and reaches the
  // fixture's recorder: the test ends only after it.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return fileProviderSystem->count("remove 127.0.0.1:1 1") == 1; }));
  // Needs no wait: checked once the removal has been seen, it shows that the disconnect is asked
  // for by then.
  EXPECT_EQ(fileProviderSystem->count("disconnect 127.0.0.1:1 Terminate"), 1u);
  std::lock_guard lock(mutex);
  // Compares the whole notification, so an added object or information would fail the test as well
  // as a wrong name.
  EXPECT_EQ(seen[0], (foundation::Notification{AppDelegate::willTerminate, std::nullopt, nullptr}));
}

// The notification carries no credential. The delegate has to read it from the keychain, which is
// why it is saved there before the post.
TEST_F(HostTest, ACredentialUpdateFromTheExtensionReloadsTheStoredCredential) {
  makeDelegate();
  const auto expiry = *dateFromISO8601("2031-05-06T07:08:09.000Z");
  Credential credential{"access-secret", "refresh-secret", "Bearer", expiry, "alice", std::nullopt};
  KeychainManager::shared().saveSecrets(OrvaneSecrets{OrvaneOAuthCredential(credential), std::nullopt});
  foundation::DistributedNotificationCenter::defaultCenter()->post(
      foundation::Notification{OrvaneOAuthCredentialDidUpdate, std::nullopt, nullptr});
  ASSERT_TRUE(desktop::testing::runUntil([&] { return log.contains("🔁📥📥 new expiration: 2031-05-06T07:08:09.000Z"); }));
  // No credential was loaded before, so the old expiry is logged as nil.
  EXPECT_TRUE(log.contains("🔁📥📥 old expiration: nil"));
  EXPECT_EQ(OAuthManager::shared().credential(), credential);
  // The reload logs expiry dates only; neither token may turn up in any line.
  EXPECT_FALSE(log.anyLineContains("access-secret"));
  EXPECT_FALSE(log.anyLineContains("refresh-secret"));
}

// Posts 30 updates in a row and checks, from the log alone, that the reloads never overlap, are
// fewer than the updates, and end with the stored credential.
TEST_F(HostTest, AFloodOfCredentialUpdatesIsFoldedIntoReloadsOneAfterAnother) {
  makeDelegate();
  const auto expiry = *dateFromISO8601("2032-01-02T03:04:05.000Z");
  Credential credential{"access", "refresh", "Bearer", expiry, "alice", std::nullopt};
  KeychainManager::shared().saveSecrets(OrvaneSecrets{OrvaneOAuthCredential(credential), std::nullopt});
  auto center = foundation::DistributedNotificationCenter::defaultCenter();
  // The centre calls its observers in the bus's order: once the marker is
  // here, every update before it has reached the delegate.
  std::atomic<bool> marked = false;
  auto marker = center->addObserver("OrvaneTestMarker", std::nullopt, nullptr,
                                    [&](const foundation::Notification&) { marked = true; });
  constexpr int updates = 30;
  for (int i = 0; i < updates; ++i) {
    center->post(foundation::Notification{OrvaneOAuthCredentialDidUpdate, std::nullopt, nullptr});
  }
  center->post(foundation::Notification{"OrvaneTestMarker", std::nullopt, nullptr});
  ASSERT_TRUE(desktop::testing::runUntil([&] { return marked.load(); }));
  // Collects the reload lines by their prefix. A whole round writes five: a rule, the notice, the
  // old expiry, the new expiry and a rule.
  const auto rounds = [&] {
    std::vector<std::string> lines;
    for (const auto& entry : log.entries()) {
      if (entry.message.rfind("🔁📥📥", 0) == 0) lines.push_back(entry.message);
    }
    return lines;
  };
  // Settled: every round begun has ended, and stays so for a moment.
  ASSERT_TRUE(desktop::testing::runUntil([&] {
    const auto before = rounds();
    // A count that is no multiple of 5 means a round is still being written: 10 lines are two
    // whole rounds, 12 are two and the start of a third.
    if (before.empty() || before.size() % 5 != 0) return false;
    desktop::testing::spin(std::chrono::milliseconds(300));
    // Still the same count after 300 ms, so no further reload was waiting to begin.
    return rounds().size() == before.size();
  }));
  const auto lines = rounds();
  // Reloads run one after another, each round's lines together, and far
  // fewer rounds than updates: no thread is started per update.
  for (size_t at = 0; at < lines.size(); at += 5) {
    // Checking each line at its fixed place in the round also proves the order: two reloads at
    // once would mix their lines and break the pattern.
    EXPECT_EQ(lines[at], "🔁📥📥 ============================================") << at;
    EXPECT_EQ(lines[at + 1].rfind("🔁📥📥 OAuth credential update received [", 0), 0u) << at;
    EXPECT_EQ(lines[at + 2].rfind("🔁📥📥 old expiration: ", 0), 0u) << at;
    EXPECT_EQ(lines[at + 3].rfind("🔁📥📥 new expiration: ", 0), 0u) << at;
    EXPECT_EQ(lines[at + 4], "🔁📥📥 ============================================") << at;
  }
  // With 15 lines, for example, this compares 3 rounds with 30 updates.
  EXPECT_LT(lines.size() / 5, static_cast<size_t>(updates));
  // The last line is the closing rule, so the one before it is the new expiry of the last round:
  // of 15 lines, index 13.
  EXPECT_EQ(lines[lines.size() - 2], "🔁📥📥 new expiration: 2032-01-02T03:04:05.000Z");
  EXPECT_EQ(OAuthManager::shared().credential(), credential);
  // The observer refers to the local flag, so it is removed before the flag goes out of scope.
  marker.remove();
}

}  // namespace
}  // namespace orvane::testing

namespace orvane::testing {
namespace {

// Runs the command twice through its menu item, first with the file dialog cancelled and then with
// a file chosen; only the second may open a window.
TEST_F(HostTest, TheDirectLinkCommandAsksForOneFileAndOpensTheWindowForIt) {
  desktop::Storyboard::named("SharedLink").registerController("CreateSharedLinkWindowController", [&] {
    return std::make_shared<desktop::WindowController>(std::make_shared<FakeSharedLinkViewController>(recorder),
                                                       "CreateSharedLinkWindow");
  });
  launch();
  recorder.clear();
  std::vector<desktop::OpenPanel> panels;
  // The presenter reads this by reference at each call, so assigning to it later changes the reply
  // without a new presenter.
  std::pair<desktop::OpenPanel::Response, std::vector<std::filesystem::path>> answer{desktop::OpenPanel::cancel, {}};
  // Stands in for the real dialog, which would wait for a user, and keeps a copy of each panel to
  // check its settings.
  desktop::OpenPanel::setPresenterForTesting([&](const desktop::OpenPanel& panel, desktop::Window*) {
    panels.push_back(panel);
    return answer;
  });
  auto item = delegate().menus().statusItemMenu->itemWithIdentifier("createDirectSharedLink:");
  ASSERT_TRUE(item && item->isEnabled());
  item->performAction();
  desktop::testing::spin();
  // An ASSERT, because the lines below read panels[0].
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_TRUE(panels[0].canChooseFiles);
  EXPECT_FALSE(panels[0].canChooseDirectories);
  EXPECT_FALSE(panels[0].allowsMultipleSelection);
  EXPECT_EQ(panels[0].directoryURL, std::filesystem::path(QDir::homePath().toStdString()));
  // A cancelled dialog ends the command before a window is made.
  EXPECT_EQ(delegate().createSharedLinkWindowController(), nullptr);

  answer = {desktop::OpenPanel::ok, {"/tmp/report.pdf"}};
  item->performAction();
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("files /tmp/report.pdf"); }));
  // The presenter holds references to locals of this test, so an empty one replaces it before they
  // are gone.
  desktop::OpenPanel::setPresenterForTesting({});
  desktop::Storyboard::named("SharedLink").unregisterController("CreateSharedLinkWindowController");
}

}  // namespace
}  // namespace orvane::testing
