/*
 * Carries a list of chosen files from the command line to the code that opens a shared link.
 * sharedLinkHandOver() encodes the arguments as a marker plus file URLs and handedOverFileURLs()
 * takes them apart again. publishFileLink() posts the URLs as an in-process notification, and the
 * observer converts them to paths, shows a one-time explanation if needed and calls its opener.
 */
#include "Orvane/Sources/UserInterface/Services/ServicesProvider.h"

#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

#include "Common/AppLog.h"
#include "Common/SharedContainerDefaults.h"
#include "Platform/Desktop/Process.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/NotificationCenter.h"

namespace orvane {

void ServicesProvider::publishFileLink(const ServicesPasteboard& pasteboard, const std::string&, std::string*) {
  // Only a missing list stops here; an empty one is posted like any other.
  if (!pasteboard.urls) {
    desktop::Process::writeLine("No valid file URLs found.");
    return;
  }
  foundation::NotificationCenter::defaultCenter().post(
      {RequestDirectSharedLink, std::nullopt, {{"urls", *pasteboard.urls}}});
}

// In /home/u, the arguments "orvane", the marker, "a.txt" and "" give the marker and the URL of
// /home/u/a.txt: what precedes the marker and empty arguments are dropped.
std::optional<std::vector<std::string>> sharedLinkHandOver(const std::vector<std::string>& arguments) {
  auto marker = std::find(arguments.begin(), arguments.end(), createSharedLinkArgument);
  if (marker == arguments.end()) return std::nullopt;
  std::vector<std::string> items{createSharedLinkArgument};
  for (auto it = marker + 1; it != arguments.end(); ++it) {
    if (it->empty()) continue;
    std::error_code ec;
    // Relative names are resolved here because only this process has the working directory they
    // refer to. Normalising is purely textual, so "/home/u/x/../b.txt" becomes "/home/u/b.txt"
    // without following symbolic links.
    items.push_back(desktop::fileURL(std::filesystem::absolute(*it, ec).lexically_normal()).absoluteString());
  }
  return items;
}

std::optional<std::vector<std::string>> handedOverFileURLs(const std::vector<std::string>& items) {
  if (items.empty() || items.front() != createSharedLinkArgument) return std::nullopt;
  // The marker alone gives an empty list, which differs from the nullopt for items that are no
  // hand-over.
  return std::vector<std::string>(items.begin() + 1, items.end());
}

ServicesDescrptionViewController::ServicesDescrptionViewController() : desktop::ViewController(new QWidget()) {
  QWidget* root = view();
  root->setObjectName("ServicesDescrptionViewController");
  auto* layout = new QVBoxLayout(root);
  auto* text = new QLabel(
      "Orvane can make a shared link for files from your file manager: choose the files, then "
      "\"Create a shared link\" from their menu (Open With or the actions of Orvane). The files are uploaded "
      "straight into the new link.",
      root);
  text->setWordWrap(true);
  text->setObjectName("descriptionLabel");
  shouldNotShowAgainCheckBox = new QCheckBox("Do not show this again", root);
  shouldNotShowAgainCheckBox->setObjectName("shouldNotShowAgainCheckBox");
  shouldNotShowAgainCheckBox->setAccessibleName("shouldNotShowAgainCheckBox");
  closeButton = new QPushButton("Close", root);
  closeButton->setObjectName("closeButton");
  closeButton->setAccessibleName("closeButton");
  closeButton->setDefault(true);
  layout->addWidget(text);
  layout->addWidget(shouldNotShowAgainCheckBox);
  layout->addWidget(closeButton, 0, Qt::AlignRight);
  QObject::connect(closeButton, &QPushButton::clicked, root, [this] { closeAction(); });
}

void ServicesDescrptionViewController::closeAction() {
  desktop::Window* window = desktop::Window::forWidget(view());
  if (!window) return;
  if (shouldNotShowAgainCheckBox->isChecked()) {
    try {
      standardUserDefaults().setBool(defaultsShouldNotShowAgainServicesDescrption, true);
    } catch (const std::exception& error) {
      // A failed write costs only the stored choice; the window still closes.
      AppLog("ServicesDescrptionViewController").error(std::string("The choice was not stored: ") + error.what());
    }
  }
  // Null unless runModal() is waiting, so the button also works in a window shown without it.
  if (modalLoop_) modalLoop_->quit();
  window->close();
}

void ServicesDescrptionViewController::runModal() {
  desktop::Window* window = desktop::Window::forWidget(view());
  if (!window) return;
  QEventLoop loop;
  modalLoop_ = &loop;
  // Set before the window is shown, since Qt applies a changed modality only at the next show.
  window->widget()->setWindowModality(Qt::ApplicationModal);
  window->makeKeyAndOrderFront();
  closeButton->setFocus();  // Return presses Close
  // Blocks the caller in a nested event loop, which keeps handling events until closeAction()
  // quits it. The loop lives on this stack frame, so modalLoop_ is cleared right afterwards.
  loop.exec();
  modalLoop_ = nullptr;
}

void showServicesDescriptionIfNeeded() {
  bool suppressed = false;
  try {
    // An absent or unreadable setting counts as not suppressed: the explanation is then shown once
    // more rather than lost.
    suppressed = standardUserDefaults().boolValue(defaultsShouldNotShowAgainServicesDescrption).value_or(false);
  } catch (const std::exception&) {
  }
  if (suppressed) return;
  // This local pointer holds the window controller while runModal() blocks.
  auto controller = std::dynamic_pointer_cast<desktop::WindowController>(
      desktop::Storyboard::named("Main").instantiateController("ServicesDescrptionWindowController"));
  if (!controller) return;
  auto content = std::dynamic_pointer_cast<ServicesDescrptionViewController>(controller->contentViewController());
  if (!content) return;
  content->runModal();
}

DirectSharedLinkRequestObserver::DirectSharedLinkRequestObserver(Opener open)
    : observer_(foundation::NotificationCenter::defaultCenter().addObserver(
          RequestDirectSharedLink, std::nullopt, nullptr, [open](const foundation::Notification& notification) {
            std::vector<std::filesystem::path> files;
            const auto& urls = notification.userInfo.is_object() ? notification.userInfo.value("urls", nlohmann::json())
                                                                 : nlohmann::json();
            if (urls.is_array()) {
              for (const auto& url : urls) {
                // Entries that are not strings or not local files are skipped, the rest keep their
                // order. toLocalFile() also decodes escapes: a URL ending in "a%20b.txt" gives "a
                // b.txt".
                if (!url.is_string()) continue;
                const QUrl parsed(QString::fromStdString(url.get<std::string>()));
                if (parsed.isLocalFile()) files.push_back(parsed.toLocalFile().toStdString());
              }
            }
            // Posted rather than run in place, because the explanation may block in its modal loop
            // and the notification's sender should return first. The block copies open and files,
            // so it does not depend on the observer, and open runs even with an empty list.
            foundation::MainQueue::post([open, files] {
              showServicesDescriptionIfNeeded();
              open(files);
            });
          })) {}

}  // namespace orvane
