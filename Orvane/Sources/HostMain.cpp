#include "Orvane/Sources/HostMain.h"

#include <QApplication>

#include <filesystem>
#include <regex>

#include "Common/AppLog.h"
#include "Common/Bundle.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/HostRegistration.h"
#include "Orvane/Sources/MainStoryboard.h"
#include "Platform/Desktop/Application.h"
#include "Platform/Desktop/DesktopRegistration.h"
#include "Platform/Desktop/InstanceChannel.h"
#include "Platform/Desktop/Process.h"
#include "Platform/Desktop/Workspace.h"

namespace orvane {

std::vector<std::string> openedItems(const std::vector<std::string>& arguments) {
  static const std::regex url("^[A-Za-z][A-Za-z0-9+.-]*:.*");
  std::vector<std::string> items;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.empty() || argument.front() == '-') continue;
    if (std::regex_match(argument, url)) {
      items.push_back(argument);
      continue;
    }
    std::error_code ec;
    if (std::filesystem::is_regular_file(argument, ec)) {
      items.push_back(desktop::fileURL(std::filesystem::absolute(argument, ec).lexically_normal()).absoluteString());
    }
  }
  return items;
}

int runHost(int argc, char** argv) {
  Bundle::setIdentifier(Bundle::hostIdentifier);
  AppLog logger("Host");
  desktop::Application application(argc, argv);
  QApplication::setApplicationName("Orvane");
  QApplication::setApplicationDisplayName("Orvane");
  application.setBundleIdentifier(Bundle::hostIdentifier);
  registerMainStoryboardImages();
  QApplication::setWindowIcon(orvaneSymbol());

  const auto& arguments = application.arguments();
  const std::vector<std::string> opened = openedItems(arguments);
  bool settingsLaunch = false;
  for (const auto& argument : arguments) settingsLaunch |= argument.rfind("--environment=", 0) == 0;

  std::unique_ptr<desktop::InstanceChannel> channel;
  if (!settingsLaunch) {
    const auto socket = desktop::InstanceChannel::defaultSocketPath();
    try {
      channel = desktop::InstanceChannel::claim(
          socket, [](std::vector<std::string> items) { desktop::Application::shared()->open(std::move(items)); });
      if (!channel) {
        desktop::InstanceChannel::forward(socket, opened);
        logger.info("Handed over to the running instance");
        return 0;
      }
    } catch (const std::exception& error) {
      // Without the channel this instance still runs; a later start cannot
      // hand over to it.
      logger.error(std::string("Single-instance channel unavailable: ") + error.what());
    }
    try {
      hostDesktopRegistration().install();
    } catch (const std::exception& error) {
      logger.error(std::string("Desktop registration failed: ") + error.what());
    }
  }

  AppDelegate delegate;
  application.setDelegate(&delegate);
  application.handleTerminationSignals();
  const int status = application.run(opened);
  application.setDelegate(nullptr);
  return status;
}

}  // namespace orvane
