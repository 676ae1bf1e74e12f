#include "Orvane/Sources/UserInterface/AuthenticationViewController.h"

#include <QApplication>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Common/OrvaneBackend.h"
#include "Common/OrvaneError.h"
#include "Common/SharedContainerDefaults.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Platform/Desktop/Alert.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/URL.h"

namespace orvane {
namespace {

std::string validationMessage(ValidationError::Kind kind) {
  switch (kind) {
    case ValidationError::Kind::accountIsEmpty: return "Empty account.";
    case ValidationError::Kind::domainIsEmpty: return "Empty domain.";
    case ValidationError::Kind::passwordIsEmpty: return "Empty password.";
    case ValidationError::Kind::emptyOnetimePassword: return "Empty onetime password.";
  }
  return "Invalid value.";
}

std::string text(const QLineEdit* field) { return field ? field->text().toStdString() : std::string(); }

template <typename W>
W* outlet(W* widget, const char* name) {
  widget->setObjectName(name);
  widget->setAccessibleName(name);
  return widget;
}

}  // namespace

ValidationError::ValidationError(Kind kind) : foundation::LocalizedError(validationMessage(kind)), kind_(kind) {}

// Tells the controller when its view is shown or hidden by the program (not
// when the desktop minimises or covers it).
class AuthenticationViewController::ViewEvents final : public QObject {
 public:
  ViewEvents(AuthenticationViewController* controller, QWidget* view) : QObject(view), controller_(controller) {}
  void forget() { controller_ = nullptr; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (!controller_ || event->spontaneous()) return false;
    if (event->type() == QEvent::Show) {
      if (!loaded_) {
        loaded_ = true;
        controller_->viewDidLoad();
      }
      controller_->viewWillAppear();
    } else if (event->type() == QEvent::Hide) {
      controller_->viewWillDisappear();
    }
    return false;
  }

 private:
  AuthenticationViewController* controller_;
  bool loaded_ = false;
};

AuthenticationViewController::AuthenticationViewController()
    : self_(std::make_shared<AuthenticationViewController*>(this)) {
  QWidget* root = view();
  root->setObjectName("AuthenticationView");
  root->setMinimumWidth(420);
  auto* layout = new QVBoxLayout(root);
  auto* title = new QLabel("Sign in to Orvane");
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 1.3);
  font.setBold(true);
  title->setFont(font);
  layout->addWidget(title);

  auto* form = new QFormLayout();
  domainField_ = outlet(new QLineEdit(), "domainField");
  accountField_ = outlet(new QLineEdit(), "accountField");
  passwordField_ = outlet(new QLineEdit(), "passwordField");
  passwordField_->setEchoMode(QLineEdit::Password);
  enterpriseField_ = outlet(new QLineEdit(), "enterpriseField");
  enterpriseField_->setPlaceholderText("Only where your team requires it");
  form->addRow("Service host:", domainField_);
  form->addRow("Account:", accountField_);
  form->addRow("Password:", passwordField_);
  form->addRow("Team account:", enterpriseField_);
  layout->addLayout(form);

  auto* links = new QHBoxLayout();
  forgotPasswordButton_ = outlet(new QPushButton("Forgot your password?"), "forgotPasswordButton");
  auto* signupButton = outlet(new QPushButton("Sign up for a free trial"), "signupButton");
  for (auto* link : {forgotPasswordButton_.data(), signupButton}) {
    link->setFlat(true);
    link->setAutoDefault(false);
    link->setFocusPolicy(Qt::NoFocus);
    link->setCursor(Qt::PointingHandCursor);
    links->addWidget(link);
  }
  links->addStretch();
  layout->addLayout(links);

  auto* buttons = new QHBoxLayout();
  indicator_ = outlet(new QProgressBar(), "indicator");
  indicator_->setTextVisible(false);
  indicator_->setMaximumWidth(120);
  indicator_->setRange(0, 1);
  indicator_->setValue(0);
  cancelButton_ = outlet(new QPushButton("Cancel"), "cancelButton");
  loginButton_ = outlet(new QPushButton("Sign In"), "loginButton");
  loginButton_->setDefault(true);
  buttons->addWidget(indicator_);
  buttons->addStretch();
  buttons->addWidget(cancelButton_);
  buttons->addWidget(loginButton_);
  layout->addLayout(buttons);

  // Reading order; the buttons come after the fields.
  QWidget::setTabOrder(domainField_, accountField_);
  QWidget::setTabOrder(accountField_, passwordField_);
  QWidget::setTabOrder(passwordField_, enterpriseField_);
  QWidget::setTabOrder(enterpriseField_, cancelButton_);
  QWidget::setTabOrder(cancelButton_, loginButton_);

  auto weak = weakSelf();
  auto act = [weak](void (AuthenticationViewController::*action)()) {
    return [weak, action] {
      if (auto self = weak.lock()) ((**self).*action)();
    };
  };
  QObject::connect(loginButton_, &QPushButton::clicked, root, act(&AuthenticationViewController::attemptAuthentication));
  QObject::connect(cancelButton_, &QPushButton::clicked, root, act(&AuthenticationViewController::cancel));
  QObject::connect(forgotPasswordButton_, &QPushButton::clicked, root,
                   act(&AuthenticationViewController::openForgotPasswordPage));
  QObject::connect(signupButton, &QPushButton::clicked, root, act(&AuthenticationViewController::signupForFreeTrial));
  // Return in any field presses the sign-in button (when it can be pressed).
  for (auto* field : {domainField_.data(), accountField_.data(), passwordField_.data(), enterpriseField_.data()}) {
    QObject::connect(field, &QLineEdit::returnPressed, root, [weak] {
      if (auto self = weak.lock(); self && (**self).loginButton_ && (**self).loginButton_->isEnabled())
        (**self).loginButton_->click();
    });
  }
  viewEvents_ = new ViewEvents(this, root);
  root->installEventFilter(viewEvents_);
  updateControls();
}

AuthenticationViewController::~AuthenticationViewController() {
  if (viewEvents_) viewEvents_->forget();
  self_.reset();
}

void AuthenticationViewController::registerInStoryboard() {
  auto& storyboard = desktop::Storyboard::named("Main");
  storyboard.registerController("AuthenticationViewController",
                                [] { return std::make_shared<AuthenticationViewController>(); });
  storyboard.registerController("AuthenticationWindowController", [] {
    auto controller = std::make_shared<desktop::WindowController>(std::make_shared<AuthenticationViewController>(),
                                                                  "AuthenticationWindow");
    controller->window().setTitle("Sign In");
    return controller;
  });
}

void AuthenticationViewController::viewDidLoad() {
  if (auto* window = desktop::Window::forWidget(view())) {
    window->makeKeyAndOrderFront();
  } else {
    view()->window()->raise();
    view()->window()->activateWindow();
  }
}

void AuthenticationViewController::viewWillAppear() {
  setAttempting(false);
  std::optional<std::string> initial;
  try {
    initial = standardUserDefaults().string(defaultsInitialDomainKey);
    if (!initial) initial = OrvaneBackend::named(OrvaneBackend::Environment::production).domain();
  } catch (const std::exception& error) {
    logger_.error(std::string("No initial domain: ") + error.what());
  }
  if (domainField_) domainField_->setText(QString::fromStdString(initial.value_or("")));
  for (auto* field : {accountField_.data(), passwordField_.data(), enterpriseField_.data()}) {
    if (field) field->clear();
  }
  if (accountField_) accountField_->setCompleter(nullptr);
  if (domainField_) domainField_->setFocus(Qt::OtherFocusReason);
}

void AuthenticationViewController::viewWillDisappear() { setAttempting(false); }

void AuthenticationViewController::setAttempting(bool attempting) {
  isAttempting_ = attempting;
  foundation::MainQueue::post([weak = weakSelf()] {
    if (auto self = weak.lock()) (**self).updateControls();
  });
}

void AuthenticationViewController::updateControls() {
  const bool attempting = isAttempting_;
  for (QWidget* control : std::initializer_list<QWidget*>{domainField_, accountField_, passwordField_,
                                                          enterpriseField_, loginButton_, forgotPasswordButton_}) {
    if (control) control->setEnabled(!attempting);
  }
  if (cancelButton_) cancelButton_->setEnabled(attempting);
  if (indicator_) indicator_->setRange(0, attempting ? 0 : 1);  // an empty range is the busy animation
}

void AuthenticationViewController::validateFields() const {
  const std::string domain = text(domainField_);
  if (domain.empty()) throw ValidationError(ValidationError::Kind::domainIsEmpty);
  if (text(accountField_).empty()) throw ValidationError(ValidationError::Kind::accountIsEmpty);
  if (text(passwordField_).empty()) throw ValidationError(ValidationError::Kind::passwordIsEmpty);
  OrvaneBackend::forDomain(domain);  // exactly one of the three hosts, or OrvaneBackendError
}

void AuthenticationViewController::attemptAuthentication() {
  // One sign-in at a time: the guard holds from here until the task has
  // ended, whatever the controls show.
  if (isAttempting_ || (attemptingTask_ && !attemptingTask_->isFinished())) {
    logger_.info("A sign-in is already running");
    return;
  }
  try {
    validateFields();
  } catch (const foundation::LocalizedError& error) {
    foundation::MainQueue::post([weak = weakSelf(), message = error.localizedDescription()] {
      if (auto self = weak.lock()) (**self).showAuthAlert(message, std::nullopt, (**self).accountField_);
    });
    return;
  }
  const std::string domain = text(domainField_);
  const std::string account = text(accountField_);
  const std::string password = text(passwordField_);
  const std::string enterprise = text(enterpriseField_);
  setAttempting(true);
  try {
    auto& defaults = sharedContainerDefaults();
    defaults.setDomain(domain);
    defaults.setAccount(account);
  } catch (...) {
    finishAttempt(std::current_exception());
    return;
  }
  logger_.info(std::string("Start task (hasEnterprise: ") + (enterprise.empty() ? "false" : "true") + ")");
  attemptingTask_.emplace([weak = weakSelf(), account, password, enterprise] {
    std::exception_ptr error;
    try {
      Authenticator::shared().attempt(account, password, enterprise, std::nullopt);
    } catch (...) {
      error = std::current_exception();
    }
    foundation::MainQueue::post([weak, error] {
      if (auto self = weak.lock()) (**self).finishAttempt(error);
    });
  });
}

void AuthenticationViewController::finishAttempt(std::exception_ptr error) {
  if (error) {
    std::string message;
    std::optional<std::string> informative;
    QWidget* focus = accountField_;
    bool show = true;
    try {
      std::rethrow_exception(error);
    } catch (const OrvaneError& e) {
      logger_.info("OrvaneError: " + e.localizedDescription());
      using C = OrvaneError::Case;
      switch (e.errorCase()) {
        case C::authenticationRejected:
        case C::credentialsIncorrect:
          message = "Authentication failed.";
          informative = "Incorrect combination of information entered.";
          break;
        case C::teamAccountRequired:
          message = "Authentication failed.";
          informative = "Requires team account.";
          focus = enterpriseField_;
          break;
        case C::requireOnetimeTokenByHOTP:
        case C::requireOnetimeToken:
        case C::twoFactorSetupRequired: show = false; break;
        default: message = e.localizedDescription(); break;
      }
    } catch (...) {
      message = foundation::toError(std::current_exception()).localizedDescription();
      logger_.error(message);
    }
    if (show) showAuthAlert(message, informative, focus);
  }
  logger_.info("Finish attempting");
}

void AuthenticationViewController::cancel() {
  if (attemptingTask_) attemptingTask_->cancel();
  setAttempting(false);
}

void AuthenticationViewController::showAuthAlert(const std::string& messageText,
                                                 const std::optional<std::string>& informativeText,
                                                 QWidget* focusField) {
  desktop::Alert alert;
  alert.alertStyle = desktop::Alert::Style::critical;
  alert.messageText = messageText;
  if (informativeText) alert.informativeText = *informativeText;
  QPointer<QWidget> focus(focusField);
  auto ended = [weak = weakSelf(), focus](desktop::Alert::Response) {
    auto self = weak.lock();
    if (!self) return;
    (**self).setAttempting(false);
    // After the controls' update, which enables the field again.
    foundation::MainQueue::post([weak, focus] {
      auto self = weak.lock();
      if (self && focus && desktop::Window::forWidget((**self).view())) focus->setFocus(Qt::OtherFocusReason);
    });
  };
  if (auto* window = desktop::Window::forWidget(view())) {
    alert.beginSheetModal(window, ended);
  } else {
    logger_.fault("showAuthAlert called without window — falling back to modal");
    ended(alert.runModal());
  }
}

void AuthenticationViewController::openPage(const std::string& path) {
  std::string host = text(domainField_);
  try {
    if (host.empty()) host = OrvaneBackend::mainWebHost();
    const auto url = foundation::URL::parse("https://" + host + path);
    if (!url) return;
    desktop::Workspace::shared().open(*url);
  } catch (const std::exception& error) {
    logger_.error(std::string("The page could not be opened: ") + error.what());
  }
}

void AuthenticationViewController::openForgotPasswordPage() { openPage("/panelgate/login?redirect=forgot_password"); }

void AuthenticationViewController::signupForFreeTrial() { openPage("/users/sign_up"); }

}  // namespace orvane
