/*
 * Builds the token form and runs sign-in or token-issue requests from it, one at a time. Both
 * actions set isAttempting_, copy the authenticator's context into a background task, and post the
 * caught exception, or null for success, to the main thread, where finishAttempt() or
 * finishIssue() interprets it. A view event filter drives viewDidLoad(), viewWillAppear() and
 * cancel(). Callbacks that can outlive the controller reach it through a weak pointer to self_,
 * which expires when the controller is destroyed.
 */
#include "Orvane/Sources/UserInterface/TwoFactorAuthenticationViewController.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "Common/OrvaneError.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Orvane/Sources/UserInterface/AuthenticationViewController.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/MainQueue.h"

namespace orvane {
namespace {

constexpr int kTokenLength = 6;

template <typename W>
W* outlet(W* widget, const char* name) {
  widget->setObjectName(name);
  widget->setAccessibleName(name);
  return widget;
}

// Rethrows the stored exception, since an exception_ptr can be examined in no other way. Any other
// exception type gives nullopt, which compares unequal to every case. The pointer must not be
// null: rethrowing a null one is undefined, so callers test it first.
std::optional<OrvaneError::Case> orvaneCase(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const OrvaneError& orvane) {
    return orvane.errorCase();
  } catch (...) {
  }
  return std::nullopt;
}

// Recognises a cancellation in three forms: the CancellationError type itself, a LocalizedError
// carrying the cancellation domain, and a URL error with the cancelled code. The last needs both
// domain and code, because other codes of the URL domain are real failures that the user must see.
// Needs a non-null pointer.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const foundation::CancellationError&) {
    return true;
  } catch (const foundation::LocalizedError& other) {
    return other.domain() == foundation::CancellationErrorDomain ||
           (other.domain() == foundation::NSURLErrorDomain && other.code() == foundation::NSURLErrorCancelled);
  } catch (...) {
  }
  return false;
}

// Prefers the localized description and falls back to what(), then to a fixed text for exceptions
// of foreign types, so an alert built from it has a text source for any exception.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const foundation::LocalizedError& described) {
    return described.localizedDescription();
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

// Tells the controller when its view is shown by the program, and turns
// Escape into Cancel.
class TwoFactorAuthenticationViewController::ViewEvents final : public QObject {
 public:
  ViewEvents(TwoFactorAuthenticationViewController* controller, QWidget* view)
      : QObject(view), controller_(controller) {}
  // Called by the controller's destructor; afterwards the filter lets every event through
  // untouched, as the view may still deliver some.
  void forget() { controller_ = nullptr; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (!controller_) return false;
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored. Ignoring them keeps such a restore from running viewWillAppear(), which would mark
    // a running request as idle.
    if (event->type() == QEvent::Show && !event->spontaneous()) {
      // Loading waits for the first show rather than the constructor, because viewDidLoad() raises
      // the window around the view, which need not exist at construction.
      if (!loaded_) {
        loaded_ = true;
        controller_->viewDidLoad();
      }
      controller_->viewWillAppear();
    } else if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      controller_->cancel();
      // Returning true consumes Escape, so the view and its parents do not handle the same key
      // press again.
      return true;
    }
    return false;
  }

 private:
  TwoFactorAuthenticationViewController* controller_;
  bool loaded_ = false;
};

TwoFactorAuthenticationViewController::TwoFactorAuthenticationViewController()
    : self_(std::make_shared<TwoFactorAuthenticationViewController*>(this)) {
  QWidget* root = view();
  root->setObjectName("TwoFactorAuthenticationView");
  root->setMinimumWidth(360);
  auto* layout = new QVBoxLayout(root);
  auto* text = new QLabel("Enter the one-time token of your two-step verification.", root);
  text->setWordWrap(true);
  layout->addWidget(text);
  onetimePasswordField_ = outlet(new QLineEdit(root), "onetimePasswordField");
  onetimePasswordField_->setPlaceholderText("123456");
  layout->addWidget(onetimePasswordField_);
  indicator_ = outlet(new QProgressBar(root), "indicator");
  indicator_->setRange(0, 1);
  indicator_->setTextVisible(false);
  layout->addWidget(indicator_);
  auto* buttons = new QHBoxLayout();
  issueOnetimePasswordButton_ = outlet(new QPushButton("Send a New Token", root), "issueOnetimePasswordButton");
  cancelButton_ = outlet(new QPushButton("Cancel", root), "cancelButton");
  loginButton_ = outlet(new QPushButton("Sign In", root), "loginButton");
  loginButton_->setDefault(true);
  buttons->addWidget(issueOnetimePasswordButton_);
  buttons->addStretch();
  buttons->addWidget(cancelButton_);
  buttons->addWidget(loginButton_);
  layout->addLayout(buttons);
  QWidget::setTabOrder(onetimePasswordField_, loginButton_);
  QWidget::setTabOrder(loginButton_, cancelButton_);
  QWidget::setTabOrder(cancelButton_, issueOnetimePasswordButton_);

  QObject::connect(onetimePasswordField_, &QLineEdit::textChanged, root, [this] { controlTextDidChange(); });
  QObject::connect(onetimePasswordField_, &QLineEdit::returnPressed, root, [this] { attemptAuthentication(); });
  QObject::connect(loginButton_, &QPushButton::clicked, root, [this] { attemptAuthentication(); });
  QObject::connect(cancelButton_, &QPushButton::clicked, root, [this] { cancel(); });
  QObject::connect(issueOnetimePasswordButton_, &QPushButton::clicked, root, [this] { issueOnetimePassword(); });
  viewEvents_ = new ViewEvents(this, root);
  root->installEventFilter(viewEvents_);
}

TwoFactorAuthenticationViewController::~TwoFactorAuthenticationViewController() {
  // viewEvents_ is a QPointer and becomes null if the view has already deleted the filter, its
  // child.
  if (viewEvents_) viewEvents_->forget();
}

void TwoFactorAuthenticationViewController::registerInStoryboard() {
  desktop::Storyboard::named("Main").registerController(
      "TwoFactorAuthenticationViewController", [] { return std::make_shared<TwoFactorAuthenticationViewController>(); });
}

void TwoFactorAuthenticationViewController::viewDidLoad() {
  view()->window()->raise();
  view()->window()->activateWindow();
  if (auto* window = desktop::Window::forWidget(view())) window->makeKeyAndOrderFront();
}

void TwoFactorAuthenticationViewController::viewWillAppear() {
  setAttempting(false);
  onetimePasswordField_->setCompleter(nullptr);
  onetimePasswordField_->setFocus();
}

// Counts user-perceived characters and remembers where the sixth ends. That position is in UTF-16
// units, as left() expects, so an emoji or combined accent is never split. For "1234567" the count
// reaches 7 with cut at 6, leaving "123456". The setText() call triggers this method again through
// textChanged; the second pass counts 6 and stops.
void TwoFactorAuthenticationViewController::controlTextDidChange() {
  const QString text = onetimePasswordField_->text();
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  qsizetype cut = -1;
  while (graphemes.toNextBoundary() != -1) {
    if (++count == kTokenLength) cut = graphemes.position();
  }
  if (count > kTokenLength && cut >= 0) onetimePasswordField_->setText(text.left(cut));
}

// The flag changes at once, so a second action in the same event turn is already refused, while
// the widgets follow in a posted block. The block reads isAttempting_ when it runs instead of
// capturing the argument, so after several quick calls the widgets end up showing the latest
// state.
void TwoFactorAuthenticationViewController::setAttempting(bool attempting) {
  isAttempting_ = attempting;
  foundation::MainQueue::post([weak = weakSelf()] {
    auto alive = weak.lock();
    if (!alive) return;
    auto& self = **alive;
    const bool idle = !self.isAttempting_;
    if (self.onetimePasswordField_) self.onetimePasswordField_->setEnabled(idle);
    if (self.loginButton_) self.loginButton_->setEnabled(idle);
    if (self.issueOnetimePasswordButton_) self.issueOnetimePasswordButton_->setEnabled(idle);
    // A busy bar while attempting, an empty one otherwise.
    if (self.indicator_) self.indicator_->setRange(0, idle ? 1 : 0);
  });
}

void TwoFactorAuthenticationViewController::focusField() {
  if (onetimePasswordField_) onetimePasswordField_->setFocus();
}

// The ended callback may capture this directly, because it runs only after the weak check
// succeeds. When the result is false it never runs, so a caller that relies on it for cleanup must
// do that cleanup itself.
bool TwoFactorAuthenticationViewController::showSheet(desktop::Alert& alert, std::function<void()> ended) {
  auto* window = desktop::Window::forWidget(view());
  if (!window) return false;
  alert.beginSheetModal(window, [weak = weakSelf(), ended = std::move(ended)](desktop::Alert::Response) {
    if (weak.lock()) ended();
  });
  return true;
}

void TwoFactorAuthenticationViewController::attemptAuthentication() {
  // One press of Return can arrive both through returnPressed and through the default button; the
  // flag set below turns the second call away.
  if (isAttempting_) return;  // one request at a time
  if (onetimePasswordField_->text().isEmpty()) {
    logger_.debug("👺 Validation failed: " +
                  ValidationError(ValidationError::Kind::emptyOnetimePassword).localizedDescription());
    desktop::Alert alert;
    alert.alertStyle = desktop::Alert::Style::warning;
    alert.messageText = "Empty onetime password.";
    showSheet(alert, [this] { focusField(); });
    return;
  }
  const auto context = Authenticator::shared().context();
  if (!context) {
    logger_.fault(AuthenticationContextError(AuthenticationContextError::Kind::empty).localizedDescription());
    return;
  }
  const std::string token = onetimePasswordField_->text().toStdString();
  // Set only after the field and context checks, so their early returns leave the controls usable.
  setAttempting(true);
  logger_.info(std::string("Start task (hasEnterprise: ") +
               (context->enterprise && !context->enterprise->empty() ? "true" : "false") + ")");
  // The task works on copies of the context and token and does not touch the widgets, which belong
  // to the main thread. Exceptions are caught inside it and carried over as a pointer.
  attemptingTask_ = foundation::Task([weak = weakSelf(), context = *context, token] {
    std::exception_ptr failure;
    try {
      Authenticator::shared().attempt(context.account, context.password, context.enterprise, token);
    } catch (...) {
      failure = std::current_exception();
    }
    foundation::MainQueue::post([weak, failure] {
      if (auto alive = weak.lock()) (*alive)->finishAttempt(failure);
    });
  });
}

void TwoFactorAuthenticationViewController::finishAttempt(std::exception_ptr error) {
  // Success leaves isAttempting_ true, so the controls stay disabled and no second sign-in can
  // start; the next viewWillAppear() resets it.
  if (!error) {
    logger_.info("Authentication succeeded");
    return;
  }
  // Must come before the alert is built, since a request stopped by cancel() also ends here with
  // an error.
  if (isCancellation(error)) {
    logger_.info("Cancelled");
    setAttempting(false);
    return;
  }
  desktop::Alert alert;
  alert.alertStyle = desktop::Alert::Style::critical;
  const auto errorCase = orvaneCase(error);
  // Only a rejected token is erased. After other failures, such as a network error, the typed
  // token stays so it can be sent again.
  bool clear = false;
  if (errorCase) {
    logger_.info("OrvaneError: " + describe(error));
    if (*errorCase == OrvaneError::Case::invalidOnetimeToken) {
      alert.messageText = "Invalid onetime token.";
      alert.informativeText = "Please confirm again.";
      clear = true;
    } else {
      alert.messageText = describe(error);
    }
  } else {
    logger_.error(describe(error));
    alert.messageText = describe(error);
  }
  // The form stays in its attempting state while the sheet is open and becomes idle when it ends.
  // Without a window no sheet ends, so the fallback resets the state directly; otherwise the
  // controls would remain disabled.
  if (!showSheet(alert, [this, clear] {
        setAttempting(false);
        if (clear && onetimePasswordField_) onetimePasswordField_->clear();
        focusField();
      })) {
    setAttempting(false);
  }
}

void TwoFactorAuthenticationViewController::issueOnetimePassword() {
  if (isAttempting_) return;  // one request at a time
  const auto context = Authenticator::shared().context();
  if (!context) {
    logger_.fault(AuthenticationContextError(AuthenticationContextError::Kind::empty).localizedDescription());
    return;
  }
  setAttempting(true);
  logger_.info("Start task (issue onetime token)");
  // Uses the same attempt() call as signing in but passes no token. The answer hoped for is
  // therefore an error, the demand for a token, which finishIssue() treats as success.
  attemptingTask_ = foundation::Task([weak = weakSelf(), context = *context] {
    std::exception_ptr failure;
    try {
      Authenticator::shared().attempt(context.account, context.password, context.enterprise, std::nullopt);
    } catch (...) {
      failure = std::current_exception();
    }
    foundation::MainQueue::post([weak, failure] {
      if (auto alive = weak.lock()) (*alive)->finishIssue(failure);
    });
  });
}

void TwoFactorAuthenticationViewController::finishIssue(std::exception_ptr error) {
  // The null test comes first because orvaneCase() must not receive a null pointer. A null error,
  // meaning the attempt succeeded without a token, skips both branches and only returns the form
  // to idle.
  if (error && orvaneCase(error) == OrvaneError::Case::requireOnetimeTokenByHOTP) {
    logger_.info("Issued (requireOnetimeTokenByHOTP treated as success)");
  } else if (error) {
    logger_.error(describe(error));
    desktop::Alert alert;
    alert.alertStyle = desktop::Alert::Style::critical;
    alert.messageText = describe(error);
    showSheet(alert, [this] { focusField(); });
  }
  setAttempting(false);
  logger_.info("Finish attempting");
}

// Works with or without a request. attemptingTask_ keeps the last task even after it has finished,
// so the copy taken here may be a finished one, or empty if nothing was started. The copy also
// lets the final task wait without using the controller, which the dismiss handler may have ended
// by then.
void TwoFactorAuthenticationViewController::cancel() {
  logger_.info("Enter");
  std::optional<foundation::Task> running = attemptingTask_;
  if (running) running->cancel();
  if (dismissHandler_) {
    // The handler may end this controller: it runs last.
    auto handler = dismissHandler_;
    foundation::MainQueue::post([weak = weakSelf(), handler] {
      if (weak.lock()) handler();
    });
  }
  // Idle once the cancelled request has ended, so that its late failure
  // cannot overwrite it.
  foundation::Task([running] {
    // Waiting happens in a task of its own, so the main thread is not blocked while the cancelled
    // request winds down.
    if (running) running->wait();
    Authenticator::shared().updateState(AuthenticationState::Case::idle);
  });
}

}  // namespace orvane
