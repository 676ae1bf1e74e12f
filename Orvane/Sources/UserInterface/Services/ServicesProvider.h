#pragma once
// The host's file-link service: the desktop entry's action "Create a
// shared link" (`orvane --create-shared-link FILE...`, Exec with %F, which
// file managers offer for files) hands the chosen files to the running
// instance, where `publishFileLink` turns them into the in-process request
// `RequestDirectSharedLink` with the files' URLs under "urls", in order
// (an empty list included). The host's observer of that request opens the
// direct shared-link window for the files.
//
// `ServicesDescrptionViewController` explains the entry in a small modal
// window with a box for not showing it again; the host shows it the first
// time the entry is used, unless that box was ticked
// (`defaultsShouldNotShowAgainServicesDescrption` in the standard defaults).
//
// THREAD-SAFETY: main thread only.

#include <QCheckBox>
#include <QEventLoop>
#include <QPushButton>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/Window.h"
#include "Platform/Foundation/NotificationObserver.h"

namespace orvane {

/// The in-process notification of a request for a direct shared link.
inline constexpr const char* RequestDirectSharedLink = "RequestDirectSharedLink";
/// The argument that marks the hand-over of the desktop entry's action.
inline constexpr const char* createSharedLinkArgument = "--create-shared-link";

/// What the desktop hands the service: the URL texts of the chosen files,
/// or none when it could give no list.
struct ServicesPasteboard {
  std::optional<std::vector<std::string>> urls;
};

class ServicesProvider {
 public:
  void publishFileLink(const ServicesPasteboard& pasteboard, const std::string& userData, std::string* error);
};

/// The items a start with `--create-shared-link` hands over: the marker,
/// then the file URL of each argument after it (made absolute), in order;
/// none for any other start.
std::optional<std::vector<std::string>> sharedLinkHandOver(const std::vector<std::string>& arguments);
/// The file URLs of handed-over items that begin with the marker; none for
/// other items.
std::optional<std::vector<std::string>> handedOverFileURLs(const std::vector<std::string>& items);

class ServicesDescrptionViewController final : public desktop::ViewController {
 public:
  ServicesDescrptionViewController();
  QCheckBox* shouldNotShowAgainCheckBox = nullptr;
  QPushButton* closeButton = nullptr;
  void closeAction();
  /// Shows the window application-modal and returns when it is closed.
  void runModal();

 private:
  QEventLoop* modalLoop_ = nullptr;
};

/// Observes `RequestDirectSharedLink` and hands each request's file paths
/// to `open` (on the main queue), after the description window where it is
/// due.
class DirectSharedLinkRequestObserver {
 public:
  using Opener = std::function<void(const std::vector<std::filesystem::path>&)>;
  explicit DirectSharedLinkRequestObserver(Opener open);

 private:
  foundation::NotificationObserver observer_;
};

/// Shows the description window unless its box was ticked before.
void showServicesDescriptionIfNeeded();

}  // namespace orvane
