#pragma once
// The host's storyboard "Main": its two status menus with the items the
// delegate reaches as outlets, the image "OrvaneSymbol", and the registry of
// window controllers by identifier (desktop::Storyboard::named("Main");
// each task window registers itself there when it is built).
//
// The status menu (`statusItemMenu`):
//   Account >               accountMenuItem (hidden until sign-in)
//     <user name>           userNameMenuItem
//     <team name>           teamNameMenuItem
//   Search in Orvane...     searchInOrvane:
//   Create Shared Link...   createDirectSharedLink:
//   ---
//   Disconnect              disconnect:
//   Reimport                reimport:
//   Export Log...           exportLog:
//   Settings >              settingsMenuItem, submenu "settingsMenu":
//     Launch at Login       tag 0, toggleLaunchAtLogin:
//   Debug >                 debugMenuItem (always hidden):
//     Create Shared Link for Items  createSharedLink:
//   ---                     debugSeparator (always hidden)
//   About Orvane            showAboutPanel:
//   Log Out                 logoutMenuItem, logout:
//   Quit Orvane             terminate:
// The authenticator menu (`authenticatorStatusItemMenu`):
//   Show Sign-in Window     showWindow:
//   ---
//   About Orvane, Quit Orvane
//
// An item whose command is not built yet has no action and is disabled.

#include <QIcon>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Platform/Desktop/Menu.h"

namespace orvane {

struct MainMenus {
  std::shared_ptr<desktop::Menu> statusItemMenu;
  std::shared_ptr<desktop::Menu> authenticatorStatusItemMenu;
  std::shared_ptr<desktop::MenuItem> debugMenuItem;
  std::shared_ptr<desktop::MenuItem> debugSeparator;
  std::shared_ptr<desktop::MenuItem> teamNameMenuItem;
  std::shared_ptr<desktop::MenuItem> userNameMenuItem;
  std::shared_ptr<desktop::MenuItem> accountMenuItem;
  std::shared_ptr<desktop::MenuItem> settingsMenuItem;
  std::shared_ptr<desktop::MenuItem> logoutMenuItem;
};

/// The menu commands by message name ("showAboutPanel:", "terminate:", ...);
/// a message without a command leaves its item disabled.
using MenuCommands = std::map<std::string, std::function<void(desktop::MenuItem&)>>;

std::shared_ptr<MainMenus> makeMainMenus(const MenuCommands& commands);

/// The status item's symbol, drawn at `size` pixels.
QIcon orvaneSymbol(int size = 64);
/// Registers the storyboard's images ("OrvaneSymbol").
void registerMainStoryboardImages();
/// Registers the storyboard's window and view controllers:
/// "UnarchiveWindowController", "SearchWindowController", "AuthenticationWindowController",
/// "AuthenticationViewController", the two-step, allow-access and the
/// device-approval screens ("DeviceRestrictionAwaitViewController",
/// "DeviceRestrictionRequestViewController").
void registerMainStoryboardControllers();

}  // namespace orvane
