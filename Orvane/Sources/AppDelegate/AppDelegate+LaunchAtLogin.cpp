// Launch at login: the settings menu's item registers or removes the host's
// autostart entry, and shows whether it is registered each time the menu
// opens.
#include "Common/Bundle.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/HostRegistration.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Desktop/Process.h"

namespace orvane {
namespace {

constexpr desktop::OperatingSystemVersion loginItemsVersion{13, 0, 0};

}  // namespace

void AppDelegate::toggleLaunchAtLogin(desktop::MenuItem& sender) {
  if (!desktop::ProcessInfo::isOperatingSystemAtLeast(loginItemsVersion)) return;
  try {
    desktop::LoginItem item(Bundle::hostIdentifier);
    switch (sender.state()) {
      case desktop::MenuItem::State::off:
        item.registerItem(hostDesktopRegistration().desktopEntry());
        sender.setState(desktop::MenuItem::State::on);
        break;
      case desktop::MenuItem::State::on:
        item.unregisterItem();
        sender.setState(desktop::MenuItem::State::off);
        break;
      case desktop::MenuItem::State::mixed:
        break;
    }
  } catch (const std::exception& error) {
    logger_.error(error.what());
  }
}

void AppDelegate::menuWillOpen(desktop::Menu& menu) {
  if (menu.identifier() != "settingsMenu") return;
  auto item = menu.itemWithTag(0);
  if (!item) return;
  if (!desktop::ProcessInfo::isOperatingSystemAtLeast(loginItemsVersion)) return;
  desktop::LoginItem login(Bundle::hostIdentifier);
  item->setState(login.status() == desktop::LoginItem::Status::enabled ? desktop::MenuItem::State::on
                                                                       : desktop::MenuItem::State::off);
}

}  // namespace orvane
