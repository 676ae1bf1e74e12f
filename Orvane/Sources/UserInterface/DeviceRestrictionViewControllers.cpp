#include "Orvane/Sources/UserInterface/DeviceRestrictionViewControllers.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QShortcut>
#include <QVBoxLayout>

#include "Common/OrvaneError.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Platform/Desktop/Alert.h"
#include "Platform/Foundation/MainQueue.h"

namespace orvane {
namespace {

template <typename W>
W* outlet(W* widget, const char* name) {
  widget->setObjectName(name);
  widget->setAccessibleName(name);
  return widget;
}

QProgressBar* makeIndicator() {
  auto* indicator = outlet(new QProgressBar(), "indicator");
  indicator->setTextVisible(false);
  indicator->setMaximumWidth(120);
  indicator->setRange(0, 1);
  return indicator;
}

void setBusy(QProgressBar* indicator, bool busy) {
  if (indicator) indicator->setRange(0, busy ? 0 : 1);  // an empty range is the busy animation
}

QLabel* paragraph(const char* text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  return label;
}

// Gives `target` the keyboard each time the program shows the view it
// watches (by then the view is in its window).
class FocusOnShow final : public QObject {
 public:
  FocusOnShow(QWidget* view, QWidget* target) : QObject(view), target_(target) { view->installEventFilter(this); }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show && !event->spontaneous() && target_) target_->setFocus();
    return false;
  }

 private:
  QPointer<QWidget> target_;
};

}  // namespace

// Tells the waiting screen when its view is shown or hidden by the program.
class DeviceRestrictionAwaitViewController::ViewEvents final : public QObject {
 public:
  ViewEvents(DeviceRestrictionAwaitViewController* controller, QWidget* view)
      : QObject(view), controller_(controller) {}
  void forget() { controller_ = nullptr; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (!controller_ || event->spontaneous()) return false;
    if (event->type() == QEvent::Show) controller_->viewWillAppear();
    if (event->type() == QEvent::Hide) controller_->viewWillDisappear();
    return false;
  }

 private:
  DeviceRestrictionAwaitViewController* controller_;
};

DeviceRestrictionAwaitViewController::DeviceRestrictionAwaitViewController(DeviceScreensHost host,
                                                                           DeviceRestrictionManager* manager)
    : host_(std::move(host)),
      manager_(manager ? manager : &DeviceRestrictionManager::shared()),
      self_(std::make_shared<DeviceRestrictionAwaitViewController*>(this)) {
  QWidget* root = view();
  root->setObjectName("DeviceRestrictionAwaitView");
  root->setMinimumWidth(420);
  auto* layout = new QVBoxLayout(root);
  auto* title = new QLabel("Waiting for approval");
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  layout->addWidget(title);
  layout->addWidget(paragraph("Your team restricts the devices that may be used. This computer has been "
                              "registered; you can go on as soon as an administrator approves it."));
  auto* buttons = new QHBoxLayout();
  indicator_ = makeIndicator();
  logoutButton_ = outlet(new QPushButton("Log Out"), "logoutButton");
  buttons->addWidget(indicator_);
  buttons->addStretch();
  buttons->addWidget(logoutButton_);
  layout->addLayout(buttons);
  QObject::connect(logoutButton_, &QPushButton::clicked, root, [weak = std::weak_ptr(self_)] {
    if (auto self = weak.lock()) (**self).host_.logout();
  });
  auto* events = new ViewEvents(this, root);
  viewEvents_ = events;
  root->installEventFilter(events);
}

DeviceRestrictionAwaitViewController::~DeviceRestrictionAwaitViewController() {
  if (viewEvents_) static_cast<ViewEvents*>(viewEvents_.data())->forget();
  subscription_.reset();
  self_.reset();
  logger_.debug("👺");
}

void DeviceRestrictionAwaitViewController::viewWillAppear() {
  subscription_.emplace(manager_->statePublisher().subscribe([weak = std::weak_ptr(self_)](const DevicePermissionState& s) {
    if (auto self = weak.lock()) setBusy((**self).indicator_, s == DevicePermissionState::Case::checking);
  }));
}

void DeviceRestrictionAwaitViewController::viewWillDisappear() { subscription_.reset(); }

DeviceRestrictionRequestViewController::DeviceRestrictionRequestViewController(DeviceScreensHost host,
                                                                               DeviceRestrictionManager* manager)
    : host_(std::move(host)),
      manager_(manager ? manager : &DeviceRestrictionManager::shared()),
      self_(std::make_shared<DeviceRestrictionRequestViewController*>(this)) {
  QWidget* root = view();
  root->setObjectName("DeviceRestrictionRequestView");
  root->setMinimumWidth(420);
  auto* layout = new QVBoxLayout(root);
  auto* title = new QLabel("This computer needs approval");
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  layout->addWidget(title);
  layout->addWidget(paragraph("Your team restricts the devices that may be used. Ask for this computer to be "
                              "approved; an administrator of your team decides."));
  auto* buttons = new QHBoxLayout();
  indicator_ = makeIndicator();
  logoutButton_ = outlet(new QPushButton("Log Out"), "logoutButton");
  requestButton_ = outlet(new QPushButton("Request Approval"), "requestButton");
  requestButton_->setDefault(true);
  buttons->addWidget(indicator_);
  buttons->addStretch();
  buttons->addWidget(logoutButton_);
  buttons->addWidget(requestButton_);
  layout->addLayout(buttons);
  auto weak = std::weak_ptr(self_);
  QObject::connect(requestButton_, &QPushButton::clicked, root, [weak] {
    if (auto self = weak.lock()) (**self).attemptRequest();
  });
  QObject::connect(logoutButton_, &QPushButton::clicked, root, [weak] {
    if (auto self = weak.lock()) (**self).host_.logout();
  });
  // As in a form, Return presses the default button (or the button that has
  // the keyboard), wherever the keyboard is in the window.
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), root);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, root, [weak] {
      auto self = weak.lock();
      if (!self) return;
      auto& screen = **self;
      if (screen.logoutButton_ && screen.logoutButton_->hasFocus()) {
        screen.logoutButton_->click();
      } else if (screen.requestButton_ && screen.requestButton_->isEnabled()) {
        screen.requestButton_->click();
      }
    });
  }
  new FocusOnShow(root, requestButton_);
}

DeviceRestrictionRequestViewController::~DeviceRestrictionRequestViewController() {
  self_.reset();
  logger_.debug("👺");
}

void DeviceRestrictionRequestViewController::setAttempting(bool attempting) {
  isAttempting_ = attempting;
  foundation::MainQueue::post([weak = std::weak_ptr(self_)] {
    auto self = weak.lock();
    if (!self) return;
    auto& screen = **self;
    if (screen.requestButton_) screen.requestButton_->setEnabled(!screen.isAttempting_);
    if (screen.logoutButton_) screen.logoutButton_->setEnabled(!screen.isAttempting_);
    setBusy(screen.indicator_, screen.isAttempting_);
    // The keyboard went elsewhere while the buttons were disabled: it comes back.
    auto* focused = screen.view()->window()->focusWidget();
    if (!screen.isAttempting_ && screen.requestButton_ && (!focused || !focused->isEnabled()))
      screen.requestButton_->setFocus();
  });
}

void DeviceRestrictionRequestViewController::attemptRequest() {
  // One request at a time, whatever the buttons show yet.
  if (isAttempting_) return;
  setAttempting(true);
  const auto context = Authenticator::shared().context();
  if (!context || !context->credential) {
    const AuthenticationContextError error(context ? AuthenticationContextError::Kind::credentialEmpty
                                                   : AuthenticationContextError::Kind::empty);
    logger_.fault(error.localizedDescription());
    setAttempting(false);
    logger_.debug("👺 Finish attempting");
    return;
  }
  const DeviceRestrictionManager::Context device{host_.launchMode(), context->credential->email, context->domain,
                                                 context->credential->login};
  attemptingTask_.emplace([weak = std::weak_ptr(self_), manager = manager_, device] {
    std::exception_ptr error;
    try {
      manager->requestDevicePermission(device);
    } catch (...) {
      error = std::current_exception();
    }
    foundation::MainQueue::post([weak, error] {
      if (auto self = weak.lock()) (**self).finishRequest(error);
    });
  });
}

void DeviceRestrictionRequestViewController::finishRequest(std::exception_ptr error) {
  if (error) {
    using C = OrvaneError::Case;
    try {
      std::rethrow_exception(error);
    } catch (const OrvaneError& e) {
      switch (e.errorCase()) {
        case C::deviceRegistrationConflict:
          showAlert("Another registration exists for this device with different information.",
                    "A request has already been submitted at this device, but the request has been invalidated. "
                    "Please ask the administrator to 'reject' the previous request and then submit it again.");
          break;
        case C::deviceDigestWrong:
        case C::deviceUUIDWrong:
        case C::deviceRestrictionActive:
        case C::notSetDeviceRestriction:
        case C::deviceNotRequested:
        case C::deviceNotRegistered:
        case C::deviceAwaitingApproval:
          showAlert("Authentication failed.", "Please check your account and password again.");
          break;
        default: logger_.error(e.localizedDescription()); break;
      }
    } catch (...) {
      if (errorCaseName(error) != "cancelled")
        logger_.error("Unexpected error: " + foundation::toError(error).localizedDescription());
    }
  }
  setAttempting(false);
  logger_.debug("👺 Finish attempting");
}

void DeviceRestrictionRequestViewController::showAlert(const std::string& message, const std::string& informative) {
  auto* window = desktop::Window::forWidget(view());
  if (!window) return;  // no window, no alert
  desktop::Alert alert;
  alert.alertStyle = desktop::Alert::Style::critical;
  alert.messageText = message;
  alert.informativeText = informative;
  alert.beginSheetModal(window, [](desktop::Alert::Response) {});
}

void registerDeviceRestrictionScreens(DeviceScreensHost host) {
  auto& storyboard = desktop::Storyboard::named("Main");
  storyboard.registerController("DeviceRestrictionAwaitViewController",
                                [host] { return std::make_shared<DeviceRestrictionAwaitViewController>(host); });
  storyboard.registerController("DeviceRestrictionRequestViewController",
                                [host] { return std::make_shared<DeviceRestrictionRequestViewController>(host); });
}

}  // namespace orvane
