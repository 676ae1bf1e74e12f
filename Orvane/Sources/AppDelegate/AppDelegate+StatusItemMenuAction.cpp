// The status menu's shared-link commands: a link for items of the user's
// own folder, and a link for a local file chosen in an open panel.
#include <QDir>

#include <algorithm>
#include <random>

#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/OwnFolderFiles.h"
#include "Platform/Desktop/OpenPanel.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"

namespace orvane {
namespace {

constexpr size_t sharedLinkItemLimit = 2;

}  // namespace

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
