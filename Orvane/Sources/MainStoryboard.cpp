/*
 * Builds the menus, draws the application's symbol and registers images and window controllers
 * under the names by which they are looked up. makeMainMenus takes its actions from a table keyed
 * by message and returns the menus together with pointers to chosen items, so that these can be
 * changed later without a search. The registrations store factories and callbacks, which run only
 * when something asks for them.
 */
#include "Orvane/Sources/MainStoryboard.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "Orvane/Sources/UserInterface/SearchWindowController.h"
#include "Orvane/Sources/UserInterface/UnarchiveWindowController.h"
#include "Orvane/Sources/UserInterface/AllowAccessViewController.h"
#include "Orvane/Sources/UserInterface/AuthenticationViewController.h"
#include "Orvane/Sources/UserInterface/DeviceRestrictionViewControllers.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/UserInterface/TwoFactorAuthenticationViewController.h"
#include "Platform/Desktop/Image.h"
#include "Platform/Desktop/Window.h"

namespace orvane {
namespace {

// Without an entry for the message, or with an empty function there, the item is shown but
// disabled, so a caller may pass a partial table. The identifier defaults to the message; a
// separate one keeps two items apart that share an action.
std::shared_ptr<desktop::MenuItem> command(desktop::Menu& menu, const std::string& title, const std::string& message,
                                           const MenuCommands& commands, const std::string& identifier = {}) {
  auto item = menu.addItem(title, identifier.empty() ? message : identifier);
  auto found = commands.find(message);
  if (found != commands.end() && found->second) {
    item->setAction(found->second);
  } else {
    item->setEnabled(false);
  }
  return item;
}

}  // namespace

std::shared_ptr<MainMenus> makeMainMenus(const MenuCommands& commands) {
  auto menus = std::make_shared<MainMenus>();

  // The menu is stored in menus before the reference is bound, so the reference stays valid for as
  // long as menus holds it.
  auto& menu = *(menus->statusItemMenu = std::make_shared<desktop::Menu>("Orvane"));
  auto account = std::make_shared<desktop::Menu>("Account");
  menus->userNameMenuItem = account->addItem("User", "userName");
  // This item and the team item below only display text, so they bypass command and are disabled
  // outright.
  menus->userNameMenuItem->setEnabled(false);
  menus->teamNameMenuItem = account->addItem("Team", "teamName");
  menus->teamNameMenuItem->setEnabled(false);
  menus->accountMenuItem = menu.addItem("Account", "account");
  menus->accountMenuItem->setSubmenu(account);
  command(menu, "Search in Orvane...", "searchInOrvane:", commands);
  command(menu, "Create Shared Link...", "createDirectSharedLink:", commands);
  menu.addSeparator();
  command(menu, "Disconnect", "disconnect:", commands);
  command(menu, "Reimport", "reimport:", commands);
  command(menu, "Export Log...", "exportLog:", commands);
  auto settings = std::make_shared<desktop::Menu>("Settings", "settingsMenu");
  command(*settings, "Launch at Login", "toggleLaunchAtLogin:", commands)->setTag(0);
  menus->settingsMenuItem = menu.addItem("Settings", "settings");
  menus->settingsMenuItem->setSubmenu(settings);
  auto debug = std::make_shared<desktop::Menu>("Debug");
  command(*debug, "Create Shared Link for Items", "createSharedLink:", commands);
  menus->debugMenuItem = menu.addItem("Debug", "debug");
  menus->debugMenuItem->setSubmenu(debug);
  // Made by hand instead of through addSeparator, so that debugSeparator keeps a pointer to it
  // beside debugMenuItem.
  menus->debugSeparator = desktop::MenuItem::separator();
  menu.addItem(menus->debugSeparator);
  command(menu, "About Orvane", "showAboutPanel:", commands);
  menus->logoutMenuItem = command(menu, "Log Out", "logout:", commands);
  command(menu, "Quit Orvane", "terminate:", commands)->setKeyEquivalent("Ctrl+Q");

  auto& authenticator = *(menus->authenticatorStatusItemMenu = std::make_shared<desktop::Menu>("Orvane"));
  command(authenticator, "Show Sign-in Window", "showWindow:", commands);
  authenticator.addSeparator();
  // Both menus send the same messages for About and Quit and so share their actions; the suffix
  // gives these items identifiers of their own.
  command(authenticator, "About Orvane", "showAboutPanel:", commands, "showAboutPanel:authenticator");
  command(authenticator, "Quit Orvane", "terminate:", commands, "terminate:authenticator");
  return menus;
}

QIcon orvaneSymbol(int size) {
  // A cloud outline with an "O" inside: one colour on transparency, so the
  // desktop may recolour it like any panel symbol.
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // The coordinates below lie on a 64-unit square. At size 32, s is 0.5 and the 5-unit pen becomes
  // 2.5 pixels wide.
  const qreal s = size / 64.0;
  QPen pen(Qt::black, 5 * s);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  QPainterPath cloud;
  cloud.moveTo(16 * s, 48 * s);
  // Qt measures angles from three o'clock, anticlockwise when positive. Starting at 270 and
  // sweeping -180 therefore runs from the bottom of the left circle over its left side to the top.
  // arcTo joins each arc to the current point with a straight line, so the arcs need not meet
  // exactly.
  cloud.arcTo(QRectF(4 * s, 28 * s, 20 * s, 20 * s), 270, -180);
  cloud.arcTo(QRectF(14 * s, 12 * s, 30 * s, 30 * s), 160, -140);
  cloud.arcTo(QRectF(40 * s, 24 * s, 20 * s, 24 * s), 90, -180);
  // The last arc ends at (50, 48), so closing the path draws the flat base back to the start at
  // (16, 48).
  cloud.closeSubpath();
  painter.drawPath(cloud);
  painter.drawEllipse(QRectF(25 * s, 28 * s, 14 * s, 14 * s));
  // The painter finishes before the icon takes its copy of the pixmap.
  painter.end();
  return QIcon(pixmap);
}

void registerMainStoryboardImages() { desktop::Image::registerNamed("OrvaneSymbol", orvaneSymbol()); }

void registerMainStoryboardControllers() {
  auto& main = desktop::Storyboard::named("Main");
  main.registerController("UnarchiveWindowController", [] { return std::make_shared<UnarchiveWindowController>(); });
  AuthenticationViewController::registerInStoryboard();
  TwoFactorAuthenticationViewController::registerInStoryboard();
  AllowAccessViewController::registerInStoryboard();
  registerDeviceRestrictionScreens(DeviceScreensHost{
      [] {
        // The delegate is looked up at each call, because runHost registers the controllers before
        // it creates one. Without a delegate the mode reads as normal, and the logout callback
        // below does nothing.
        auto* delegate = AppDelegate::shared();
        return delegate ? delegate->launchMode() : LaunchMode::normal;
      },
      [] {
        if (auto* delegate = AppDelegate::shared()) delegate->logout(true);
      }});
  main.registerController("SearchWindowController", [] { return std::make_shared<SearchWindowController>(); });
}

}  // namespace orvane
