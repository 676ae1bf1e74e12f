#pragma once
// The two-step verification sheet on the sign-in window: the six-character
// one-time token is typed and the sign-in runs again with the account,
// password and team account the authenticator's context still holds; or
// the service is asked to issue a new token; or the sheet is cancelled.
//
// - The field keeps at most six user-perceived characters (longer text,
//   typed or pasted, is cut to its first six).
// - An empty field: the warning "Empty onetime password." (a sheet on the
//   window), then the field takes the focus; nothing is sent.
// - A wrong token: "Invalid onetime token." / "Please confirm again.", the
//   field emptied and focused; another refusal shows its description; a
//   cancelled request shows nothing.
// - Issuing a token: an issued one (requireOnetimeTokenByHOTP) shows
//   nothing; any other failure its description.
// - While a request runs the field and both request buttons are disabled
//   and the indicator spins; the actions start no second request then.
// - Cancel cancels the running request, closes the sheet and, once that
//   request has ended, sets the authenticator's state to idle (so a late
//   failure of the cancelled request cannot overwrite it).
//
// The widgets carry their outlet's name as objectName and accessibleName:
// onetimePasswordField, loginButton, cancelButton,
// issueOnetimePasswordButton, indicator. Return presses the sign-in
// button, Escape cancels.
//
// THREAD-SAFETY: main thread only; work coming back from a request holds
// the controller weakly.

#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <functional>
#include <memory>
#include <optional>

#include "Common/AppLog.h"
#include "Platform/Desktop/Alert.h"
#include "Platform/Desktop/Window.h"
#include "Platform/Foundation/Task.h"

namespace orvane {

class TwoFactorAuthenticationViewController : public desktop::ViewController {
 public:
  TwoFactorAuthenticationViewController();
  ~TwoFactorAuthenticationViewController() override;

  /// Registers "TwoFactorAuthenticationViewController" in the storyboard "Main".
  static void registerInStoryboard();

  /// How the sheet is closed: set by whoever presents it.
  void setDismissHandler(std::function<void()> handler) { dismissHandler_ = std::move(handler); }

  QLineEdit* onetimePasswordField() const { return onetimePasswordField_; }
  QPushButton* loginButton() const { return loginButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  QPushButton* issueOnetimePasswordButton() const { return issueOnetimePasswordButton_; }
  QProgressBar* indicator() const { return indicator_; }
  bool isAttempting() const { return isAttempting_; }
  const std::optional<foundation::Task>& attemptingTask() const { return attemptingTask_; }

  void viewDidLoad();
  void viewWillAppear();
  /// Cuts the token to its first six characters.
  void controlTextDidChange();

  // The actions.
  void attemptAuthentication();
  void issueOnetimePassword();
  void cancel();

 private:
  class ViewEvents;
  void setAttempting(bool attempting);
  void finishAttempt(std::exception_ptr error);
  void finishIssue(std::exception_ptr error);
  /// A sheet on the view's window; false (nothing shown) without a window.
  bool showSheet(desktop::Alert& alert, std::function<void()> ended);
  void focusField();
  std::weak_ptr<TwoFactorAuthenticationViewController*> weakSelf() const { return self_; }

  AppLog logger_{"TwoFactorAuthenticationViewController"};
  bool isAttempting_ = false;
  std::optional<foundation::Task> attemptingTask_;
  std::function<void()> dismissHandler_;
  QPointer<QLineEdit> onetimePasswordField_;
  QPointer<QPushButton> loginButton_;
  QPointer<QPushButton> cancelButton_;
  QPointer<QPushButton> issueOnetimePasswordButton_;
  QPointer<QProgressBar> indicator_;
  QPointer<ViewEvents> viewEvents_;
  std::shared_ptr<TwoFactorAuthenticationViewController*> self_;
};

}  // namespace orvane
