// The status menu's log export: the folder chosen in an open panel, the
// copying in a task off the main thread, and the alert that says how it
// ended.
#include <QStandardPaths>

#include <filesystem>

#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/AppDelegate/LogExport.h"
#include "Platform/Desktop/Alert.h"
#include "Platform/Desktop/OpenPanel.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"

namespace orvane {
namespace {

std::string describe(const std::exception& error) {
  if (auto* described = dynamic_cast<const foundation::Error*>(&error)) return described->localizedDescription();
  return error.what();
}

void showAlert(desktop::Alert::Style style, std::string message, std::string informative) {
  desktop::Alert alert;
  alert.alertStyle = style;
  alert.messageText = std::move(message);
  alert.informativeText = std::move(informative);
  alert.runModal();
}

}  // namespace

void AppDelegate::exportLog() {
  desktop::OpenPanel panel;
  panel.canChooseFiles = false;
  panel.canChooseDirectories = true;
  panel.allowsMultipleSelection = false;
  panel.canCreateDirectories = true;
  panel.title = "Export Log";
  panel.message = "Choose a folder. A new subfolder will be created inside it for the exported logs.";
  panel.prompt = "Choose";
  const QString desktopFolder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  std::error_code ec;
  if (!desktopFolder.isEmpty() && std::filesystem::is_directory(desktopFolder.toStdString(), ec)) {
    panel.directoryURL = std::filesystem::path(desktopFolder.toStdString());
  }
  if (auto* application = desktop::Application::shared()) application->activate(true);
  if (panel.runModal() != desktop::OpenPanel::ok) return;
  if (panel.urls.empty()) {
    logger_.error("Failed to get parent url for log");
    foundation::MainQueue::post([] {
      showAlert(desktop::Alert::Style::critical, "An unexpected error has occurred",
                "Please wait a few minutes and try again.");
    });
    return;
  }
  const std::filesystem::path folder = panel.urls.front() / logExportFolderName(std::chrono::system_clock::now());
  foundation::Task([weak = std::weak_ptr<AppDelegate*>(alive_), folder, logger = logger_] {
    std::optional<std::string> failure;
    try {
      copyLogFiles(folder);
    } catch (const std::exception& error) {
      failure = describe(error);
    }
    foundation::MainQueue::post([weak, folder, failure, logger] {
      if (!weak.lock()) return;
      if (failure) {
        logger.error(*failure);
        showAlert(desktop::Alert::Style::critical, "Failed to export log.", *failure);
        return;
      }
      logger.info("Completed: " + folder.string());
      showAlert(desktop::Alert::Style::informational, "Export completed.", folder.string());
    });
  });
}

}  // namespace orvane
