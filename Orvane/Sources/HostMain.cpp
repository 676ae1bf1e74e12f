/*
 * Starts the host process and decides whether it goes on as the running instance. runHost reads
 * the arguments either as a shared-link request or as items to open, then tries to claim the
 * single-instance channel; if another process holds it, the items are sent there and this one
 * returns. Otherwise it registers with the desktop, connects the file-provider service, sets up
 * the delegate and enters the event loop. Items arriving later through the channel take the same
 * two routes, shared link or open.
 */
#include "Orvane/Sources/HostMain.h"

#include <QApplication>

#include <filesystem>
#include <iostream>

#include "Common/AppLog.h"
#include "Common/Bundle.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/HostRegistration.h"
#include "Orvane/Sources/MainStoryboard.h"
#include "Orvane/Sources/UserInterface/Services/ServicesProvider.h"
#include "Orvane/Sources/UserInterface/SharedLink/CreateSharedLinkViewController.h"
#include "Platform/Desktop/Application.h"
#include "Platform/Desktop/DesktopRegistration.h"
#include "Platform/Desktop/InstanceChannel.h"
#include "Platform/Desktop/Process.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/FileProvider/Framework/Manager.h"
#include "Platform/Foundation/MainQueue.h"

namespace orvane {

namespace {

// Comparing ASCII ranges directly keeps the result independent of the locale, unlike std::isalpha.
bool isSchemeLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "scheme:rest" on one line, the scheme a letter followed by letters,
// digits, "+", "." and "-".  One pass over the text, whatever its length.
bool isURL(std::string_view text) {
  if (text.empty() || !isSchemeLetter(text.front())) return false;
  size_t i = 1;
  while (i < text.size() && (isSchemeLetter(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' ||
                             text[i] == '.' || text[i] == '-')) {
    ++i;
  }
  return i < text.size() && text[i] == ':' && text.find_first_of("\r\n", i) == std::string_view::npos;
}

}  // namespace

std::vector<std::string> openedItems(const std::vector<std::string>& arguments) {
  std::vector<std::string> items;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // The empty test has to come first, since front() on an empty string is undefined.
    if (argument.empty() || argument.front() == '-') continue;
    if (isURL(argument)) {
      items.push_back(argument);
      continue;
    }
    std::error_code ec;
    if (std::filesystem::is_regular_file(argument, ec)) {
      // The name is made absolute in this process because the running instance may have another
      // current directory, where a relative name would point elsewhere. Directories and names that
      // do not exist are dropped without a message.
      items.push_back(desktop::fileURL(std::filesystem::absolute(argument, ec).lexically_normal()).absoluteString());
    }
  }
  return items;
}

int handOverToRunningInstance(const std::filesystem::path& socket, const std::vector<std::string>& items,
                              std::ostream& errors) {
  std::vector<std::string> fitting;
  for (const auto& item : items) {
    // An item that is too long takes no place, so shorter ones behind it can still go.
    if (fitting.size() < desktop::InstanceChannel::maximumItems &&
        item.size() <= desktop::InstanceChannel::maximumItemLength) {
      fitting.push_back(item);
    }
  }
  try {
    // A start without items still forwards an empty list. When there were items but none fits,
    // nothing is sent and the count below reports them.
    if (!fitting.empty() || items.empty()) desktop::InstanceChannel::forward(socket, fitting);
  } catch (const std::exception& error) {
    errors << "orvane: cannot hand over to the running instance: " << error.what() << "\n";
    return 1;
  }
  if (fitting.size() < items.size()) {
    errors << "orvane: " << items.size() - fitting.size() << " of " << items.size()
           << " links and documents were not handed over to the running instance (it takes at most "
           << desktop::InstanceChannel::maximumItems << " at once, of at most "
           << desktop::InstanceChannel::maximumItemLength << " bytes each)\n";
    return 1;
  }
  return 0;
}

int runHost(int argc, char** argv) {
  Bundle::setIdentifier(Bundle::hostIdentifier);
  AppLog logger("Host");
  desktop::Application application(argc, argv);
  QApplication::setApplicationName("Orvane");
  QApplication::setApplicationDisplayName("Orvane");
  application.setBundleIdentifier(Bundle::hostIdentifier);
  registerMainStoryboardImages();
  registerSharedLinkStoryboard();
  registerMainStoryboardControllers();
  QApplication::setWindowIcon(orvaneSymbol());

  const auto& arguments = application.arguments();
  // The desktop entry's "Create a shared link" hands its files over as a
  // request of the file-link service, not as documents to open.
  const std::optional<std::vector<std::string>> sharedLinkFiles = sharedLinkHandOver(arguments);
  const std::vector<std::string> opened = sharedLinkFiles ? std::vector<std::string>{} : openedItems(arguments);
  bool settingsLaunch = false;
  // rfind with position 0 can match only at the start, so this is a prefix test. Such a start
  // skips both the channel and the desktop registration.
  for (const auto& argument : arguments) settingsLaunch |= argument.rfind("--environment=", 0) == 0;

  // Declared outside the block so that the channel object lives through the event loop, until
  // runHost returns.
  std::unique_ptr<desktop::InstanceChannel> channel;
  if (!settingsLaunch) {
    const auto socket = desktop::InstanceChannel::defaultSocketPath();
    try {
      channel = desktop::InstanceChannel::claim(
          socket, [](std::vector<std::string> items) {
            if (auto files = handedOverFileURLs(items)) {
              ServicesProvider().publishFileLink({files}, "", nullptr);
              return;
            }
            desktop::Application::shared()->open(std::move(items));
          });
      if (!channel) {
        // Another instance runs: this one never becomes a second one.
        const int status = handOverToRunningInstance(socket, sharedLinkFiles.value_or(opened), std::cerr);
        if (status == 0) logger.info("Handed over to the running instance");
        else logger.error("Could not hand everything over to the running instance");
        return status;
      }
    } catch (const std::exception& error) {
      // Without the channel this instance still runs; a later start cannot
      // hand over to it.
      logger.error(std::string("Single-instance channel unavailable: ") + error.what());
    }
    try {
      // A failed registration is only logged; the start continues without it.
      hostApplicationRegistration().install();
    } catch (const std::exception& error) {
      logger.error(std::string("Desktop registration failed: ") + error.what());
    }
  }

  // The file-provider system service, started on the first call that needs it.
  fileprovider::Manager::connectToSystemService();
  AppDelegate delegate;
  // The lambda holds the delegate by reference, so the observer is declared after it and is
  // destroyed before it.
  DirectSharedLinkRequestObserver sharedLinkRequests(
      [&delegate](const std::vector<std::filesystem::path>& files) { delegate.showCreateSharedLinkWindow(files); });
  if (sharedLinkFiles) {
    // The request is queued, not carried out on the spot, and only once the observer and the
    // delegate exist. The dereference relies on handedOverFileURLs accepting the form that
    // sharedLinkHandOver produced.
    foundation::MainQueue::post(
        [files = *handedOverFileURLs(*sharedLinkFiles)] { ServicesProvider().publishFileLink({files}, "", nullptr); });
  }
  application.setDelegate(&delegate);
  application.handleTerminationSignals();
  const int status = application.run(opened);
  // The delegate is a local that is destroyed before the application object, so its address must
  // be withdrawn first.
  application.setDelegate(nullptr);
  return status;
}

}  // namespace orvane
