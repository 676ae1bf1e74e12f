// The status menu's commands on the domain (disconnect and reconnect,
// re-import) and its shared-link commands: a link for items of the user's
// own folder, and a link for a local file chosen in an open panel.
#include <QDir>

#include <algorithm>
#include <random>

#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/OwnFolderFiles.h"
#include "Platform/Desktop/OpenPanel.h"
#include "Platform/FileProvider/Framework/DomainRemovalMode.h"
#include "Platform/FileProvider/Framework/ItemIdentifier.h"
#include "Platform/FileProvider/Framework/Manager.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"

namespace orvane {
namespace {

constexpr size_t sharedLinkItemLimit = 2;

std::string describe(const std::exception& error) {
  if (auto* described = dynamic_cast<const foundation::Error*>(&error)) return described->localizedDescription();
  return error.what();
}

}  // namespace

void AppDelegate::disconnect() {
  if (!domain_ || !manager_) return;
  foundation::Task([weak = std::weak_ptr<AppDelegate*>(alive_), domain = *domain_, manager = manager_,
                    logger = logger_] {
    const bool connected = !domain.isDisconnected();
    const std::string failure = connected ? "disconnect failed: " : "reconnect failed: ";
    std::optional<fileprovider::Domain> refreshed;
    try {
      if (connected) {
        logger.info("disconnect: domain " + domain.identifier() + " is connected, disconnecting (temporary)");
        manager->disconnect("Disconnected", fileprovider::DomainDisconnectionOptions{
                                                fileprovider::DomainDisconnectionOption::temporary});
      } else {
        logger.info("reconnect: domain " + domain.identifier() + " is disconnected, reconnecting");
        manager->reconnect();
      }
    } catch (const std::exception& error) {
      logger.error(failure + describe(error));
      return;
    }
    try {
      for (auto& listed : fileprovider::Manager::getDomains()) {
        if (listed.identifier() == domain.identifier()) {
          refreshed = listed;
          break;
        }
      }
    } catch (const std::exception& error) {
      logger.error(failure + describe(error));
      return;
    }
    foundation::MainQueue::post([weak, refreshed] {
      if (auto alive = weak.lock()) (*alive)->domain_ = refreshed;
    });
    logger.info(connected ? "disconnect (temporary) succeeded for domain " + domain.identifier()
                          : "reconnect succeeded for domain " + domain.identifier());
  });
}

void AppDelegate::reimport() {
  if (!domain_) return;
  std::shared_ptr<fileprovider::Manager> manager;
  try {
    manager = fileprovider::Manager::forDomain(*domain_);
  } catch (const std::exception&) {
  }
  if (!manager) return;
  foundation::Task([manager, logger = logger_] {
    try {
      manager->reimportItems(fileprovider::ItemIdentifier::rootContainer());
      logger.info("reimport: reimportItems(below: .rootContainer) succeeded");
    } catch (const std::exception& error) {
      logger.error("reimport failed: " + describe(error));
    }
  });
}

void AppDelegate::showWindow() {
  if (launchMode_ != LaunchMode::authenticator) return;
  auto controller = collaborators_.authenticationFlow->ensureAuthenticationWindow();
  if (!controller) return;
  if (auto* application = desktop::Application::shared()) application->activate(true);
  controller->showWindow();
  controller->window().makeKeyAndOrderFront();
  controller->window().orderFrontRegardless();
}

void AppDelegate::createSharedLink() {
  foundation::Task([weak = std::weak_ptr<AppDelegate*>(alive_)] {
    std::vector<std::string> identifiers;
    try {
      identifiers = ownFolderFileIdentifiers();
    } catch (const std::exception&) {
      return;  // a failed listing ends the command without a trace
    }
    std::shuffle(identifiers.begin(), identifiers.end(), std::mt19937(std::random_device{}()));
    if (identifiers.size() > sharedLinkItemLimit) identifiers.resize(sharedLinkItemLimit);
    foundation::MainQueue::post([weak, identifiers] {
      if (auto alive = weak.lock()) (*alive)->showCreateSharedLinkWindow(identifiers);
    });
  });
}

void AppDelegate::createDirectSharedLink() {
  desktop::OpenPanel panel;
  panel.canChooseFiles = true;
  panel.canChooseDirectories = false;
  panel.allowsMultipleSelection = false;
  panel.directoryURL = std::filesystem::path(QDir::homePath().toStdString());
  if (panel.runModal() != desktop::OpenPanel::ok || panel.urls.empty()) return;
  showCreateSharedLinkWindow(std::vector<std::filesystem::path>{panel.urls.front()});
}

}  // namespace orvane
