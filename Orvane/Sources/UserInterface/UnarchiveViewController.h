#pragma once
// The archive window's content: a progress bar, a status label and a cancel
// button, driving one extraction by the unarchiver service over XPC.
//
// One controller serves one archive.  `make()` creates it (its connection
// to "com.halvendor.orvane.macos.unarchiver", a progress receiver) and loads
// its view (the connection is configured and resumed); `startUnarchive`
// reads the archive's size, then asks the service to extract it.  Progress
// arrives on the connection's thread and is shown on the main thread as a
// fraction of the archive's size, at most 100%.  The service's reply ends
// the extraction: success (or any status after the user pressed cancel)
// shows 100%, reveals the extracted folder when one came back and closes the
// window; a failure shows the status's alert (TarError, or "未知のエラーです"
// with the code) and closes the window when the alert ends.  A connection
// invalidated or interrupted before the reply shows "An error occurred
// during unarchiving." and closes the window; once the reply has been
// handled, the connection's handlers do nothing.
//
// Releasing the controller invalidates the connection, which ends the
// service's extraction and its process's connection.
//
// Outlets (object and accessible names): "progress" (a bar whose
// `progressValue()` runs from 0 to 1), "label", "cancelButton".
//
// THREAD-SAFETY: main thread only, except `handleProgress`, which may be
// called from any thread.

#include <QObject>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Common/AppLog.h"
#include "Platform/Desktop/Window.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/XPC/XPCConnection.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace orvane {

class UnarchiveViewController final : public desktop::ViewController,
                                      public std::enable_shared_from_this<UnarchiveViewController> {
  struct Passkey {};

 public:
  /// Creates the controller and loads its view.
  static std::shared_ptr<UnarchiveViewController> make();
  explicit UnarchiveViewController(Passkey);
  ~UnarchiveViewController() override;
  UnarchiveViewController(const UnarchiveViewController&) = delete;
  UnarchiveViewController& operator=(const UnarchiveViewController&) = delete;

  /// The window that shows the view (set by its window controller); null
  /// while the view is in none.
  void setWindow(desktop::Window* window) { window_ = window; }
  desktop::Window* window() const { return window_; }

  /// Starts the one extraction of this window.
  void startUnarchive(const std::filesystem::path& archive);
  /// The cancel button's action.
  void cancel(QPushButton* sender);
  void showConnectionLostAlert();
  /// The bytes of the archive consumed so far; any thread.
  void handleProgress(int64_t bytes);

  // Outlets.
  QProgressBar* progress() const { return progress_; }
  QLabel* label() const { return label_; }
  QPushButton* cancelButton() const { return cancelButton_; }

  /// The bar's value, 0 to 1.
  double progressValue() const;
  int64_t filesize() const { return filesize_; }
  bool isCancelled() const { return isCancelled_; }
  const std::shared_ptr<foundation::XPCConnection>& connection() const { return connection_; }

  /// The alert's message and informative text for a failure status: the
  /// status's `TarError` texts, or "未知のエラーです" with the code.
  static std::pair<std::string, std::string> alertTexts(int32_t status);
  /// The percent text of a fraction: 0.4237 gives "42%".
  static std::string percentText(double fraction);

 private:
  class ProgressReceiver;
  class AppearanceWatcher;

  void viewDidLoad();
  void viewWillAppear();
  void viewDidAppear();
  void handleReply(int32_t status, const std::optional<foundation::URL>& folder);
  void showProgressLabel(double fraction);
  /// A plain alert: a sheet on the window, which closes when it ends, or
  /// modal without a window, the window then closing as soon as it appears.
  void showAlert(const std::string& message, const std::string& informative);
  void closeWindow();

  AppLog logger_{"UnarchiveViewController"};
  std::shared_ptr<foundation::XPCConnection> connection_;
  int64_t filesize_ = 0;
  bool isCancelled_ = false;
  bool pendingClose_ = false;
  // Set once the service's reply has been handled: the connection's
  // handlers then do nothing.
  bool replied_ = false;
  std::shared_ptr<ProgressReceiver> progressReceiver_;

  QProgressBar* progress_ = nullptr;
  QLabel* label_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  desktop::Window* window_ = nullptr;
};

}  // namespace orvane
