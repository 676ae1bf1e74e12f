/*
 * Drives one extraction through an XPC service and turns its messages into view updates. make()
 * constructs the controller and then wires the connection; startUnarchive() measures the archive
 * in a background task, reports the size to the main thread and sends the request. Progress comes
 * back through ProgressReceiver to handleProgress(), and the reply goes to handleReply(), which
 * closes the window or shows an alert first. View state and the flags replied_ and isCancelled_
 * change on the main thread, reached from elsewhere by MainQueue::post. Handlers hold the
 * controller weakly, except the pending reply, which keeps it alive.
 */
#include "Orvane/Sources/UserInterface/UnarchiveViewController.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>
#include <system_error>
#include <tuple>

#include "Orvane/Sources/AppDelegate/URLComponents.h"
#include "Orvane/Sources/UserInterface/OrvaneUnarchiverProtocols.h"
#include "Orvane/Sources/UserInterface/TarError.h"
#include "Platform/Desktop/Alert.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/NumberFormatting.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/XPC/XPCServiceDirectory.h"

namespace orvane {
namespace {

// QProgressBar counts in integers, so a fraction is scaled to thousandths: 0.4237 is stored as 424
// and progressValue() reads back 0.424, while the label, made from the unscaled fraction, says
// 42%.
constexpr int progressSteps = 1000;
constexpr const char* extractingFormat = "Extracting orvanezip…%@";

// Replaces only the first placeholder and does not scan the inserted value again; a format without
// one comes back unchanged.
std::string replacingPlaceholder(std::string format, const std::string& value) {
  const auto at = format.find("%@");
  if (at != std::string::npos) format.replace(at, 2, value);
  return format;
}

}  // namespace

// The connection's exported object: progress messages for its owner.
class UnarchiveViewController::ProgressReceiver final : public OrvaneUnarchiverClientProtocol {
 public:
  void setOwner(std::weak_ptr<UnarchiveViewController> owner) {
    std::lock_guard lock(mutex_);
    owner_ = std::move(owner);
  }
  void unarchiveProgress(std::int64_t bytes) override {
    std::shared_ptr<UnarchiveViewController> owner;
    {
      std::lock_guard lock(mutex_);
      owner = owner_.lock();
    }
    if (owner) owner->handleProgress(bytes);
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<UnarchiveViewController> owner_;
};

// Tells the controller when its view is about to appear and has appeared.
class UnarchiveViewController::AppearanceWatcher final : public QObject {
 public:
  AppearanceWatcher(QWidget* view, std::weak_ptr<UnarchiveViewController> owner)
      : QObject(view), owner_(std::move(owner)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show && !event->spontaneous()) {
      if (auto owner = owner_.lock()) owner->viewWillAppear();
      // A zero timer fires on a later turn of the event loop, after the show event has been
      // delivered, whereas the filter itself runs before the view sees that event. Using the
      // watcher as context drops the timer if the view, its parent, is deleted first.
      QTimer::singleShot(0, this, [this] {
        if (auto owner = owner_.lock()) owner->viewDidAppear();
      });
    }
    return false;
  }

 private:
  std::weak_ptr<UnarchiveViewController> owner_;
};

// Loading is a separate step because weak_from_this() is still empty inside the constructor;
// handlers set up there would never find their controller. The private Passkey type lets the
// constructor be public, as make_shared requires, while marking it as meant for this function.
std::shared_ptr<UnarchiveViewController> UnarchiveViewController::make() {
  auto controller = std::make_shared<UnarchiveViewController>(Passkey{});
  controller->viewDidLoad();
  return controller;
}

UnarchiveViewController::UnarchiveViewController(Passkey) : progressReceiver_(std::make_shared<ProgressReceiver>()) {
  // The service name is registered with its executable before a connection is made by that name.
  // The connection stays unresumed until viewDidLoad() has configured it.
  foundation::XPCServiceDirectory::registerService(OrvaneUnarchiverServiceName, OrvaneUnarchiverExecutableName);
  connection_ = foundation::XPCConnection::makeServiceConnection(OrvaneUnarchiverServiceName);

  QWidget* root = view();
  root->setMinimumWidth(420);
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(20, 20, 20, 16);
  label_ = new QLabel(root);
  label_->setObjectName("label");
  label_->setAccessibleName("label");
  progress_ = new QProgressBar(root);
  progress_->setObjectName("progress");
  progress_->setAccessibleName("progress");
  progress_->setRange(0, progressSteps);
  progress_->setTextVisible(false);
  cancelButton_ = new QPushButton("キャンセル", root);
  cancelButton_->setObjectName("cancelButton");
  cancelButton_->setAccessibleName("cancelButton");
  cancelButton_->setDefault(true);
  QObject::connect(cancelButton_, &QPushButton::clicked, root, [this] { cancel(cancelButton_); });
  // Escape cancels, as in any sheet of the desktop.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), root);
  QObject::connect(escape, &QShortcut::activated, root, [this] {
    // cancel() disables the button, so this test makes a second Escape do nothing; the shortcut is
    // a separate object and would otherwise still fire.
    if (cancelButton_->isEnabled()) cancel(cancelButton_);
  });
  layout->addWidget(label_);
  layout->addWidget(progress_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  buttons->addWidget(cancelButton_);
  layout->addLayout(buttons);
  root->setFocusProxy(cancelButton_);
}

// The last owner may be the reply of a request, let go on the connection's
// thread: nothing here touches the view.
UnarchiveViewController::~UnarchiveViewController() {
  // If this triggers the invalidation handler, its weak pointer has already expired, so no
  // connection alert appears for a controller that is simply being released.
  connection_->invalidate();
  logger_.debug("👺");
}

void UnarchiveViewController::viewDidLoad() {
  progressReceiver_->setOwner(weak_from_this());
  connection_->setExportedInterface(OrvaneUnarchiverClientProtocol::xpcInterface());
  connection_->setExportedObject<OrvaneUnarchiverClientProtocol>(progressReceiver_);
  // One handler serves both invalidation and interruption. It moves to the main thread before
  // reading replied_, which is written there too, so a reply handled earlier silences a loss
  // reported later.
  auto lost = [weak = weak_from_this()] {
    foundation::MainQueue::post([weak] {
      if (auto self = weak.lock()) {
        if (!self->replied_) self->showConnectionLostAlert();
      }
    });
  };
  connection_->setInvalidationHandler(lost);
  connection_->setInterruptionHandler(lost);
  connection_->setRemoteObjectInterface(OrvaneUnarchiverProtocol::xpcInterface());
  // Resumed after the interfaces, exported object and handlers are in place, so that no message or
  // loss can arrive before something is there to receive it.
  connection_->resume();
  view()->installEventFilter(new AppearanceWatcher(view(), weak_from_this()));
}

void UnarchiveViewController::viewWillAppear() {
  progress_->setValue(0);
  label_->setText(QString());
  pendingClose_ = false;
}

void UnarchiveViewController::viewDidAppear() {
  if (!pendingClose_) return;
  pendingClose_ = false;
  closeWindow();
}

double UnarchiveViewController::progressValue() const {
  return static_cast<double>(progress_->value()) / progressSteps;
}

std::string UnarchiveViewController::percentText(double fraction) {
  // Whole percents, halves to the even neighbour, as a percent formatter
  // without fraction digits rounds.
  const double percent = std::nearbyint(fraction * 100.0);
  return foundation::shortestDecimalString(percent == 0.0 ? 0.0 : percent) + "%";
}

void UnarchiveViewController::startUnarchive(const std::filesystem::path& archive) {
  progress_->setValue(0);
  label_->setText("Preparing to extract orvanezip...");
  const std::string path = archive.string();
  // The task holds the controller weakly only, and the connection and the
  // logger by value.
  foundation::Task([weak = weak_from_this(), connection = connection_, logger = logger_, path] {
    // Skips the file access when the controller was released before the task began.
    if (weak.expired()) return;
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error) {
      logger.error("Cannot get file size");
      foundation::MainQueue::post([weak] {
        if (auto self = weak.lock()) {
          self->showAlert("Could not retrieve file information.",
                          "Failed to retrieve file size information. Please try again.");
        }
      });
      return;
    }
    // Only a regular file has a size; the service decides about the rest.
    int64_t size = 0;
    if (std::filesystem::is_regular_file(status)) {
      const auto bytes = std::filesystem::file_size(path, error);
      if (!error) size = static_cast<int64_t>(bytes);
    }
    // Posted before the service is asked to start, so the size is queued ahead of any progress
    // that needs it.
    foundation::MainQueue::post([weak, size] {
      if (auto self = weak.lock()) self->filesize_ = size;
    });
    foundation::MainQueue::post([weak] {
      if (auto self = weak.lock()) self->label_->setText("Connecting to the orvanezip extraction service...");
    });
    auto service = connection->remoteObjectProxy<OrvaneUnarchiverProtocol>();
    if (!service) {
      logger.error("Cannot get remote object proxy");
      foundation::MainQueue::post([weak] {
        if (auto self = weak.lock()) {
          self->showAlert("An error occurred during unarchiving.",
                          "Failed to connect to the unarchiving service. Please try again.");
        }
      });
      return;
    }
    // A strong reference is taken only here, after the steps that can fail, and moves into the
    // reply. From then on the controller survives until the service answers, even if its window
    // lets go of it.
    auto self = weak.lock();
    if (!self) return;
    // The reply holds the controller until it is handled on the main thread,
    // which then lets go of it.
    service->unarchive(path, [self = std::move(self)](std::optional<foundation::URL> folder,
                                                       std::int32_t status) mutable {
      foundation::MainQueue::post([self = std::move(self), folder, status]() mutable {
        // Moving the pointer into a local releases it at the end of this block, on the main
        // thread, where the view may be destroyed if this was the last reference.
        auto controller = std::move(self);
        controller->handleReply(status, folder);
      });
    });
  });
}

void UnarchiveViewController::handleProgress(int64_t bytes) {
  foundation::MainQueue::post([weak = weak_from_this(), bytes] {
    auto self = weak.lock();
    // Besides a released controller, this drops reports while the size is unknown, which also
    // prevents a division by zero.
    if (!self || self->filesize_ < 1) return;
    // With a size of 2000, 500 bytes give 0.25, bar value 250 and the label "Extracting
    // orvanezip…25%"; 2500 bytes would exceed the size and are held at 1.0.
    const double fraction = std::min(1.0, static_cast<double>(bytes) / static_cast<double>(self->filesize_));
    self->logger_.debug("👺 handleProgress: " + foundation::shortestDecimalString(fraction));
    self->progress_->setValue(static_cast<int>(std::lround(fraction * progressSteps)));
    self->showProgressLabel(fraction);
  });
}

void UnarchiveViewController::showProgressLabel(double fraction) {
  // The percentage is drawn with the font's tabular digits, which the
  // desktop's sans-serif fonts use by default, so it does not jitter.
  label_->setText(QString::fromStdString(replacingPlaceholder(extractingFormat, percentText(fraction))));
}

void UnarchiveViewController::handleReply(int32_t status, const std::optional<foundation::URL>& folder) {
  // Set before anything else, so a connection that ends while the failure alert is still open does
  // not raise a second alert.
  replied_ = true;
  // After a cancel the status no longer matters: even a failure code takes this path, so the user
  // gets no error alert for an extraction they stopped.
  if (status == 0 || isCancelled_) {
    logger_.info("error: " + std::to_string(status));
    progress_->setValue(progressSteps);
    showProgressLabel(1.0);
    if (folder) {
      auto components = URLComponents::parse(folder->absoluteString());
      std::filesystem::path path = components ? components->path : std::string();
      // A folder URL usually ends in a slash, which leaves the path without a last component:
      // "/tmp/a/" becomes "/tmp/a", so the folder itself is revealed. An unparsable URL gives an
      // empty path, which fails the absolute test below and reveals nothing.
      if (!path.has_filename()) path = path.parent_path();
      try {
        if (path.is_absolute()) desktop::Workspace::shared().revealFiles({path});
      } catch (const std::exception& error) {
        logger_.error(std::string("Cannot reveal the extracted folder: ") + error.what());
      }
    }
    closeWindow();
    return;
  }
  logger_.error("error: " + std::to_string(status));
  desktop::Alert alert;
  std::tie(alert.messageText, alert.informativeText) = alertTexts(status);
  // A sheet returns immediately and closes the window from its callback; without a window the
  // modal call blocks until the alert is dismissed.
  if (window_) {
    alert.beginSheetModal(window_, [weak = weak_from_this()](desktop::Alert::Response) {
      if (auto self = weak.lock()) self->closeWindow();
    });
    return;
  }
  alert.runModal();
  closeWindow();
}

std::pair<std::string, std::string> UnarchiveViewController::alertTexts(int32_t status) {
  // Status 4 has a TarError case and uses its texts, with an empty string if it offers no
  // suggestion. Status 12 has none and falls through to the general text ending in "(12)".
  if (auto error = TarError::make(status)) return {error->message(), error->recoverySuggestion().value_or("")};
  return {"未知のエラーです", "開発会社にご連絡ください。 (" + std::to_string(status) + ")"};
}

// Only requests the stop; the window stays open until the service replies and handleReply() closes
// it. Without a proxy there is nobody to ask, so the window closes at once. A null sender is
// accepted and merely leaves the button enabled.
void UnarchiveViewController::cancel(QPushButton* sender) {
  auto service = connection_->remoteObjectProxy<OrvaneUnarchiverProtocol>();
  if (!service) {
    logger_.error("Cannot get remote object proxy");
    closeWindow();
    return;
  }
  if (sender) sender->setEnabled(false);
  label_->setText("キャンセル中...");
  // Set before the request is sent, so the reply it provokes is already treated as a cancelled
  // one.
  isCancelled_ = true;
  // The call runs in a task that holds only the proxy, so it neither blocks the main thread nor
  // prolongs the controller's life.
  foundation::Task([service] { service->cancelUnarchive(); });
}

void UnarchiveViewController::showConnectionLostAlert() {
  showAlert("An error occurred during unarchiving.",
            "The connection to the unarchiving service has been lost. Please try again.");
}

void UnarchiveViewController::showAlert(const std::string& message, const std::string& informative) {
  desktop::Alert alert;
  alert.messageText = message;
  alert.informativeText = informative;
  if (window_) {
    alert.beginSheetModal(window_, [weak = weak_from_this()](desktop::Alert::Response) {
      if (auto self = weak.lock()) self->closeWindow();
    });
    return;
  }
  alert.runModal();
  pendingClose_ = true;
}

void UnarchiveViewController::closeWindow() {
  // Does nothing while the view is in no window, so callers need not check first.
  if (window_) window_->close();
}

}  // namespace orvane
