#pragma once
// The sign-in window's content: the service host, the account, the password
// and an optional team account, a sign-in and a cancel button, a busy
// indicator, and links to the service's forgotten-password and sign-up
// pages.
//
// Signing in (`attemptAuthentication`):
//   1. the field checks, in order: empty host, empty account, empty
//      password (`ValidationError`), a host that is none of the three
//      environments' (`OrvaneBackendError`); the first failure is shown as
//      an alert with the account field focused, and nothing else happens;
//   2. the typed host and account go to the shared defaults' `domain` and
//      `account`, the controls turn to "attempting" (fields and sign-in
//      disabled, cancel enabled, the indicator busy), and the authenticator's
//      `attempt` runs on a task of its own;
//   3. a refusal the user must correct is shown as an alert on the window:
//      a wrong combination ("Authentication failed." / "Incorrect
//      combination of information entered.", account field focused), a
//      missing team account ("Authentication failed." / "Requires team
//      account.", team account field focused), any other failure with its
//      description. A one-time token or two-step set-up demanded by the
//      service shows nothing here: the application reacts to the published
//      state. Closing the alert turns the controls back to idle.
// A success leaves the controls attempting until the window goes.
// While a sign-in task runs, the sign-in action starts no second one.
// Cancelling cancels that task (its request ends with the cancellation,
// shown like any failure) and turns the controls back to idle at once.
//
// The widgets carry their outlet's name as objectName and accessibleName:
// domainField, accountField, passwordField, enterpriseField, loginButton,
// cancelButton, indicator, forgotPasswordButton (and signupButton). The
// focus goes domain, account, password, team account; Return in any field
// presses the sign-in button.
//
// THREAD-SAFETY: main thread only; work scheduled on the main queue holds
// the controller weakly and does nothing once it is gone.

#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <memory>
#include <optional>
#include <string>

#include "Common/AppLog.h"
#include "Platform/Desktop/Window.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Task.h"

namespace orvane {

/// The field checks of the sign-in and two-step windows.
/// Domain "Orvane.ValidationError".
class ValidationError final : public foundation::LocalizedError {
 public:
  enum class Kind : int64_t { accountIsEmpty = 1, domainIsEmpty, passwordIsEmpty, emptyOnetimePassword };
  explicit ValidationError(Kind kind);
  Kind kind() const { return kind_; }
  std::string domain() const override { return "Orvane.ValidationError"; }
  int64_t code() const override { return static_cast<int64_t>(kind_); }

 private:
  Kind kind_;
};

class AuthenticationViewController : public desktop::ViewController {
 public:
  AuthenticationViewController();
  ~AuthenticationViewController() override;

  /// Registers "AuthenticationViewController" and "AuthenticationWindowController"
  /// (a window titled "Sign In" showing one) in the storyboard "Main".
  static void registerInStoryboard();

  // The outlets (null once their widget is gone).
  QLineEdit* domainField() const { return domainField_; }
  QLineEdit* accountField() const { return accountField_; }
  QLineEdit* passwordField() const { return passwordField_; }
  QLineEdit* enterpriseField() const { return enterpriseField_; }
  QPushButton* loginButton() const { return loginButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  QProgressBar* indicator() const { return indicator_; }
  QPushButton* forgotPasswordButton() const { return forgotPasswordButton_; }

  bool isAttempting() const { return isAttempting_; }
  /// The running (or last) sign-in task.
  const std::optional<foundation::Task>& attemptingTask() const { return attemptingTask_; }

  void viewDidLoad();
  void viewWillAppear();
  void viewWillDisappear();

  // The actions.
  void attemptAuthentication();
  void cancel();
  void openForgotPasswordPage();
  void signupForFreeTrial();

  /// The window's critical alert: a sheet on the window (application-modal
  /// when the view has none); when it ends, the controls turn idle and
  /// `focusField` (when given) takes the focus.
  void showAuthAlert(const std::string& messageText, const std::optional<std::string>& informativeText,
                     QWidget* focusField);

 private:
  class ViewEvents;
  void setAttempting(bool attempting);
  void updateControls();
  void validateFields() const;
  void finishAttempt(std::exception_ptr error);
  void openPage(const std::string& path);
  std::weak_ptr<AuthenticationViewController*> weakSelf() const { return self_; }

  AppLog logger_{"AuthenticationViewController"};
  std::optional<foundation::Task> attemptingTask_;
  bool isAttempting_ = false;
  QPointer<QLineEdit> domainField_;
  QPointer<QLineEdit> accountField_;
  QPointer<QLineEdit> passwordField_;
  QPointer<QLineEdit> enterpriseField_;
  QPointer<QPushButton> loginButton_;
  QPointer<QPushButton> cancelButton_;
  QPointer<QProgressBar> indicator_;
  QPointer<QPushButton> forgotPasswordButton_;
  QPointer<ViewEvents> viewEvents_;  // a child of the view
  std::shared_ptr<AuthenticationViewController*> self_;
};

}  // namespace orvane
