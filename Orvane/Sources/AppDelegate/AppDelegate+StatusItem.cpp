// The status item, its menu, the account lines, the about panel and the
// presenters of the search and shared-link windows.
#include <QDate>

#include "Common/Bundle.h"
#include "Common/SharedContainerDefaults.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/UserInterface/SharedLink/CreateSharedLinkViewController.h"
#include "Platform/Desktop/Image.h"
#include "Platform/Desktop/Process.h"
#include "Platform/Foundation/MainQueue.h"

namespace orvane {
namespace {

// Pause between activating the application and raising its search window, so that the raise comes
// after the activation request.
constexpr int searchWindowKeyDelayMilliseconds = 100;

// Matches on the exact display name or on "Orvane" anywhere in the bundle identifier. Both tests
// are case-sensitive, so an identifier that has only "orvane" in it does not match.
bool isOrvane(const desktop::RunningApplication& application) {
  return application.localizedName == "Orvane" || application.bundleIdentifier.find("Orvane") != std::string::npos;
}

// The controller of the shared-link storyboard entry, when it is a window
// controller with a shared-link view controller as its content.
std::shared_ptr<desktop::WindowController> makeSharedLinkController() {
  auto controller = std::dynamic_pointer_cast<desktop::WindowController>(
      desktop::Storyboard::named("SharedLink").instantiateController("CreateSharedLinkWindowController"));
  // Checking the content type here is what lets `sharedLinkContent` dereference its cast without a
  // test of its own.
  if (!controller || !std::dynamic_pointer_cast<CreateSharedLinkViewController>(controller->contentViewController())) {
    return nullptr;
  }
  return controller;
}

// Call only with a controller that passed the content check, because a failed cast would be
// dereferenced as null. The reference stays valid only as long as the controller keeps its
// content.
CreateSharedLinkViewController& sharedLinkContent(const desktop::WindowController& controller) {
  return *std::dynamic_pointer_cast<CreateSharedLinkViewController>(controller.contentViewController());
}

}  // namespace

// Creates the item, then its menu, then connects the shortcut. The shortcut was registered in the
// constructor but does nothing until this handler is set.
void AppDelegate::setupStatusItem() {
  statusItem_ = desktop::StatusBar::system().statusItem(desktop::StatusItem::variableLength);
  if (auto* button = statusItem_->button()) {
    if (auto image = desktop::Image::named("OrvaneSymbol")) {
      button->setImage(image);
      button->setTemplateImage(true);
    }
    button->setToolTip("Orvane");
  } else {
    logger_.info("Status item shown in a window of its own (the desktop has no system tray)");
  }
  // The account line stays hidden until `updateMenu` has something to show in it.
  menus_->debugMenuItem->setHidden(true);
  menus_->debugSeparator->setHidden(true);
  menus_->accountMenuItem->setHidden(true);
  updateStatusItemMenu();
  globalShortcut_->setKeyDownHandler([this] { showSearchWindow(); });
}

void AppDelegate::updateStatusItemMenu() {
  // A link can change the launch mode before the item exists. Nothing is lost then, since
  // `setupStatusItem` calls this again once it has created the item.
  if (!statusItem_) return;
  statusItem_->setMenu(launchMode_ == LaunchMode::authenticator ? menus_->authenticatorStatusItemMenu
                                                                : menus_->statusItemMenu);
}

void AppDelegate::updateMenu(const std::optional<std::string>& teamName, const std::optional<VQMUser>& user) {
  // The titles change only when both values are present, so a lone team name or user leaves the
  // previous pair in place. The account line is shown in either case.
  if (teamName && user) {
    menus_->userNameMenuItem->setTitle(user->login);
    menus_->teamNameMenuItem->setTitle(*teamName);
  }
  menus_->accountMenuItem->setHidden(false);
  // Logging out and settings are offered in the normal mode only; a launch by the classic
  // application hides both.
  const bool normal = launchMode_ == LaunchMode::normal;
  menus_->logoutMenuItem->setHidden(!normal);
  menus_->settingsMenuItem->setHidden(!normal);
  updateStatusItemMenu();
}

void AppDelegate::showSearchWindow() {
  // Until the search window exists (it needs a launched domain), a request
  // makes no window and stops nothing.
  if (!searchWindowController_) {
    auto controller = std::dynamic_pointer_cast<desktop::WindowController>(
        desktop::Storyboard::named("Main").instantiateController("SearchWindowController"));
    // A failed creation leaves the member empty, so the next request tries again.
    if (controller) {
      searchWindowController_ = controller;
      searchWindowController_->showWindow();
    }
  }
  auto* application = desktop::Application::shared();
  if (!application) return;
  // Stops at the first matching application: only that one is activated, and only one delayed
  // raise is scheduled.
  for (auto& running : application->runningApplications()) {
    if (!isOrvane(running)) continue;
    if (running.activate) running.activate(true);
    afterDelay(searchWindowKeyDelayMilliseconds, [](AppDelegate& self) {
      // Tested again because the callback runs later, when the controller may be gone or may never
      // have been created.
      if (!self.searchWindowController_) return;
      self.searchWindowController_->window().makeKeyAndOrderFront();
      self.searchWindowController_->window().orderFrontRegardless();
    });
    return;
  }
}

void AppDelegate::presentCreateSharedLinkWindow(const std::shared_ptr<desktop::WindowController>& controller) {
  // Storing the controller keeps the window alive and marks it as open. The delegate is set before
  // the window is shown so that its closing reaches `windowWillClose`, which clears this member.
  createSharedLinkWindowController_ = controller;
  controller->window().setDelegate(this);
  controller->showWindow();
  controller->window().makeKeyAndOrderFront();
  if (auto* app = desktop::Application::shared()) app->activate(true);
}

// Moves to the main thread with its own copy of the identifiers, because the caller's vector may
// be gone by then. A window that is already open is reused and given the new items.
void AppDelegate::showCreateSharedLinkWindow(const std::vector<std::string>& itemIDs) {
  onMain([itemIDs](AppDelegate& self) {
    if (auto open = self.createSharedLinkWindowController_;
        open && std::dynamic_pointer_cast<CreateSharedLinkViewController>(open->contentViewController())) {
      open->window().makeKeyAndOrderFront();
      if (auto* app = desktop::Application::shared()) app->activate(true);
      sharedLinkContent(*open).prepareNormalSharedLinkGeneric(itemIDs);
      return;
    }
    auto controller = makeSharedLinkController();
    if (!controller) return;
    self.presentCreateSharedLinkWindow(controller);
    sharedLinkContent(*controller).prepareNormalSharedLinkGeneric(itemIDs);
  });
}

void AppDelegate::showCreateSharedLinkWindow(const std::vector<std::filesystem::path>& fileURLs) {
  onMain([fileURLs](AppDelegate& self) {
    auto controller = makeSharedLinkController();
    if (!controller) return;
    // Here an open window wins: it keeps its present contents and the new request is dropped,
    // unlike the variant that takes item identifiers.
    if (self.createSharedLinkWindowController_) {
      desktop::Process::writeLine("Exist window");
      return;
    }
    self.presentCreateSharedLinkWindow(controller);
    sharedLinkContent(*controller).prepareDirectSharedLink(fileURLs);
  });
}

void AppDelegate::showAboutPanel() {
  auto* application = desktop::Application::shared();
  if (!application) return;
  std::string initialDomain = "None";
  // An unreadable or missing setting must not keep the panel from opening, so the text stays
  // "None" in both cases.
  try {
    initialDomain = standardUserDefaults().string(defaultsInitialDomainKey).value_or("None");
  } catch (const std::exception&) {
  }
  desktop::AboutPanelOptions options;
  options.applicationName = "Orvane";
  options.applicationVersion = Bundle::version();
  options.version = Bundle::build();
  options.credits = initialDomain;
  // The end year is taken from the clock each time the panel opens: in 2030 the range reads
  // 2019-2030.
  options.copyright = "© 2019-" + std::to_string(QDate::currentDate().year()) +
                      " Halvendor Inc.\nAll rights reserved.";
  options.applicationIcon = desktop::Image::named("OrvaneSymbol");
  application->orderFrontStandardAboutPanel(options);
}

}  // namespace orvane
