// Menus, the status item, windows and their factory, alerts and open panels.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include "Platform/Desktop/Alert.h"
#include "Platform/Desktop/Image.h"
#include "Platform/Desktop/Menu.h"
#include "Platform/Desktop/OpenPanel.h"
#include "Platform/Desktop/StatusItem.h"
#include "Platform/Desktop/Window.h"
#include "TestSupport.h"

namespace desktop {
namespace {

// Builds a menu of Account with a submenu, a separator and Quit, then checks that lookups, titles
// and the Qt menu agree after each change.
TEST(MenuTests, ItemsAreFoundByIdentifierAndTagAndFollowEveryChange) {
    auto menu = std::make_shared<Menu>("Orvane");
    auto account = menu->addItem("Account", "account");
    account->setTag(7);
    auto submenu = std::make_shared<Menu>();
    auto user = submenu->addItem("alice", "userName");
    user->setTag(8);
    account->setSubmenu(submenu);
    menu->addSeparator();
    auto quit = menu->addItem("Quit Orvane", "quit");

    // The user item sits in the submenu, so these lookups on the outer menu must descend into
    // submenus.
    EXPECT_EQ(menu->itemWithIdentifier("userName"), user);
    EXPECT_EQ(menu->itemWithTag(8), user);
    EXPECT_EQ(menu->itemWithIdentifier("nothing"), nullptr);
    // Only the top level is listed: "alice" is missing, and a separator reads as "-".
    EXPECT_EQ(menu->visibleTitles(), (std::vector<std::string>{"Account", "-", "Quit Orvane"}));

    account->setHidden(true);
    quit->setState(MenuItem::State::on);
    quit->setTitle("Quit");
    EXPECT_EQ(menu->visibleTitles(), (std::vector<std::string>{"-", "Quit"}));
    // The Qt menu shows the same.
    QList<QAction*> actions = menu->qMenu()->actions();
    // The hidden item still has its action, so there are three, not two, and positions do not
    // shift. ASSERT stops the test before the indexing below could run past the end.
    ASSERT_EQ(actions.size(), 3);
    EXPECT_FALSE(actions[0]->isVisible());
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), "Quit");
    EXPECT_TRUE(actions[2]->isChecked());

    // The test's own pointer keeps the item usable while it is out of the menu. Index 0 puts it
    // back ahead of the separator and Quit.
    menu->removeItem(account);
    menu->insertItem(account, 0);
    EXPECT_EQ(menu->qMenu()->actions().front(), account->qAction());
}

// Covers both ways to run an item, through its Qt action and through `performAction`, and then the
// hook that prepares a menu before it shows.
TEST(MenuTests, ActionsRunOnlyForEnabledItemsAndTheHookRunsBeforeOpening) {
    auto menu = std::make_shared<Menu>();
    int runs = 0;
    auto item = menu->addItem("About Orvane", "about");
    item->setAction([&](MenuItem&) { ++runs; });
    item->qAction()->trigger();
    // The count stays at 1 from the trigger above: performing a disabled item adds nothing.
    item->setEnabled(false);
    item->performAction();
    EXPECT_EQ(runs, 1);

    int opened = 0;
    // The hook enables the item that was disabled above, so the later check on `isEnabled` shows
    // that a change made in the hook takes hold.
    menu->setWillOpen([&](Menu& m) {
        ++opened;
        m.itemWithIdentifier("about")->setEnabled(true);
    });
    // popup returns at once, unlike exec, so the test can go on to wait for the hook and hide the
    // menu itself.
    menu->qMenu()->popup(QPoint(10, 10));
    ASSERT_TRUE(testing::runUntil([&] { return opened == 1; }));
    EXPECT_TRUE(item->isEnabled());
    menu->qMenu()->hide();
}

// Forces both answers to whether a tray exists, so the result does not depend on the desktop the
// tests run on. An item has either a button or a fallback window, not both.
TEST(StatusItemTests, WithoutATrayThereIsNoButtonAndAWindowStandsIn) {
    StatusBar::system().setTrayAvailableForTesting(false);
    auto item = StatusBar::system().statusItem(StatusItem::variableLength);
    EXPECT_EQ(item->button(), nullptr);
    ASSERT_NE(item->fallbackWindow(), nullptr);
    EXPECT_TRUE(item->fallbackWindow()->isVisible());
    EXPECT_EQ(item->fallbackWindow()->windowTitle(), "Orvane");

    auto menu = std::make_shared<Menu>();
    menu->addItem("Quit Orvane", "quit");
    item->setMenu(menu);
    item->popUpMenu();
    EXPECT_TRUE(testing::runUntil([&] { return menu->qMenu()->isVisible(); }));
    menu->qMenu()->hide();
    // The item made without a tray is let go before the setting is switched for the second one.
    item.reset();

    StatusBar::system().setTrayAvailableForTesting(true);
    auto tray = StatusBar::system().statusItem(StatusItem::variableLength);
    ASSERT_NE(tray->button(), nullptr);
    EXPECT_EQ(tray->fallbackWindow(), nullptr);
    // A new QPixmap has undefined contents, so it is filled before use.
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::black);
    Image::registerNamed("Symbol", QIcon(pixmap));
    tray->button()->setImage(Image::named("Symbol"));
    tray->button()->setToolTip("Orvane");
    EXPECT_TRUE(tray->button()->image().has_value());
    EXPECT_FALSE(Image::named("Missing").has_value());
    // Clears the override, which belongs to the shared status bar and would otherwise carry over
    // into later tests.
    StatusBar::system().setTrayAvailableForTesting(std::nullopt);
}

// Records the identifier of each window that reports its closing, so a test can check both which
// window it was and how often it was told.
class ClosingDelegate : public WindowDelegate {
public:
    std::vector<std::string> closed;
    void windowWillClose(Window& window) override { closed.push_back(window.identifier()); }
};

// Follows a controller from its registered factory to a closed window: lookup by identifier,
// separate instances, showing, floating level, key count and the delegate call.
TEST(WindowTests, StoryboardMakesControllersByIdentifierAndWindowsTellTheirDelegate) {
    // `named` keeps its storyboards in a static map, so these registrations outlast the test. A
    // name of its own keeps them apart from other storyboards.
    auto& storyboard = Storyboard::named("TestBoard");
    storyboard.registerController("Search", [] {
        return std::make_shared<WindowController>(std::make_shared<ViewController>(), "SearchWindow");
    });
    storyboard.registerController("WrongKind", [] { return std::make_shared<ViewController>(); });

    EXPECT_EQ(storyboard.instantiateController("Unknown"), nullptr);
    // The factory does run here, but its plain view controller fails the cast, so the caller gets
    // null just as for an unknown identifier.
    EXPECT_EQ(std::dynamic_pointer_cast<WindowController>(storyboard.instantiateController("WrongKind")), nullptr);
    auto first = std::dynamic_pointer_cast<WindowController>(storyboard.instantiateController("Search"));
    auto second = std::dynamic_pointer_cast<WindowController>(storyboard.instantiateController("Search"));
    ASSERT_TRUE(first && second);
    // The factory runs on each request, so two requests give two controllers.
    EXPECT_NE(first, second);

    // The window holds only a raw pointer to the delegate. The delegate is destroyed before
    // `first`, which is fine because the window's destructor detaches its close watcher and only
    // hides the widget.
    ClosingDelegate delegate;
    Window& window = first->window();
    window.setDelegate(&delegate);
    first->showWindow();
    EXPECT_TRUE(window.isVisible());
    window.setLevel(Window::Level::floating);
    // Changing window flags hides a widget, so this checks that `setLevel` shows it again.
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.widget()->windowFlags() & Qt::WindowStaysOnTopHint);
    window.makeKeyAndOrderFront();
    // `showWindow` only raises the window and does not count; the one call to
    // `makeKeyAndOrderFront` does.
    EXPECT_EQ(window.makeKeyCount(), 1);
    window.close();
    EXPECT_FALSE(window.isVisible());
    // The close event reaches the delegate through the window's event filter, and the single entry
    // shows it was told exactly once.
    EXPECT_EQ(delegate.closed, std::vector<std::string>{"SearchWindow"});
}

// Replaces the real dialog with a function that notes the message and window and answers at once,
// then uses it for both the modal and the sheet form.
TEST(AlertTests, ATestPresenterSeesTheAlertAndASheetCompletesLater) {
    std::vector<std::pair<std::string, Window*>> shown;
    Alert::setPresenterForTesting([&](const Alert& alert, Window* window) {
        shown.emplace_back(alert.messageText, window);
        return Alert::secondButtonReturn;
    });
    Alert alert;
    alert.messageText = "Authentication failed.";
    alert.alertStyle = Alert::Style::critical;
    EXPECT_EQ(alert.runModal(), Alert::secondButtonReturn);

    WindowController controller(std::make_shared<ViewController>());
    std::optional<Alert::Response> response;
    alert.beginSheetModal(&controller.window(), [&](Alert::Response r) { response = r; });
    // Even though the presenter answers immediately, the completion must come later from the event
    // loop, so callers need not expect it to run inside their own call.
    EXPECT_FALSE(response);  // not inside the call
    ASSERT_TRUE(testing::runUntil([&] { return response.has_value(); }));
    EXPECT_EQ(*response, Alert::secondButtonReturn);
    ASSERT_EQ(shown.size(), 2u);
    // A modal alert has no window, while a sheet passes on the one it was given.
    EXPECT_EQ(shown[0].second, nullptr);
    EXPECT_EQ(shown[1].second, &controller.window());
    // The presenter is shared by all alerts and refers to the local `shown`, so it is cleared
    // here.
    Alert::setPresenterForTesting({});
}

// With no presenter set, the alert builds a real message box, which is found among the window's
// children and answered by clicking.
TEST(AlertTests, ASheetOnAWindowIsAMessageBoxWithTheStyleAndButtons) {
    WindowController controller(std::make_shared<ViewController>());
    controller.showWindow();
    Alert alert;
    alert.messageText = "Orvane is already running.";
    alert.informativeText = "Please quit Orvane.";
    alert.alertStyle = Alert::Style::warning;
    alert.addButton("OK");
    alert.addButton("Cancel");
    std::optional<Alert::Response> response;
    alert.beginSheetModal(&controller.window(), [&](Alert::Response r) { response = r; });

    QMessageBox* box = controller.window().widget()->findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->text(), "Orvane is already running.");
    EXPECT_EQ(box->informativeText(), "Please quit Orvane.");
    ASSERT_EQ(box->buttons().size(), 2);
    QAbstractButton* cancel = nullptr;
    // The button is found by its text because QMessageBox does not promise to list buttons in the
    // order they were added.
    for (auto* button : box->buttons()) {
        if (button->text() == "Cancel") cancel = button;
    }
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    ASSERT_TRUE(testing::runUntil([&] { return response.has_value(); }));
    // "Cancel" was added second, so its click gives the second response.
    EXPECT_EQ(*response, Alert::secondButtonReturn);
}

// The prompt steers the presenter: "Export" accepts and anything else cancels.
TEST(OpenPanelTests, ATestPresenterChoosesAndCancelClearsTheChoice) {
    OpenPanel::setPresenterForTesting([](const OpenPanel& panel, Window*) {
        EXPECT_TRUE(panel.canChooseDirectories);
        // The path is returned in both cases, so an empty `urls` after the cancel shows that the
        // panel dropped it rather than that none was offered.
        return std::pair{panel.prompt == "Export" ? OpenPanel::ok : OpenPanel::cancel,
                         std::vector<std::filesystem::path>{"/tmp/chosen"}};
    });
    OpenPanel panel;
    panel.canChooseDirectories = true;
    panel.prompt = "Export";
    EXPECT_EQ(panel.runModal(), OpenPanel::ok);
    EXPECT_EQ(panel.urls, std::vector<std::filesystem::path>{"/tmp/chosen"});
    // The same panel is used again, so `urls` still holds the earlier choice when the cancelled
    // run begins.
    panel.prompt = "Other";
    std::optional<OpenPanel::Response> response;
    panel.beginSheetModal(nullptr, [&](OpenPanel::Response r) { response = r; });
    ASSERT_TRUE(testing::runUntil([&] { return response.has_value(); }));
    EXPECT_EQ(*response, OpenPanel::cancel);
    EXPECT_TRUE(panel.urls.empty());
    OpenPanel::setPresenterForTesting({});
}

}  // namespace
}  // namespace desktop
