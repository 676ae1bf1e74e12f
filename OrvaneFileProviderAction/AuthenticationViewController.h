#pragma once
// The authentication sheet of the action extension: the domain it is for,
// a user name, a password, "Authenticate" and "Cancel".  Cancel ends the
// request with the user-cancelled error of the Cocoa domain (3072, no user
// information); Authenticate leaves the sheet open and the request pending.
// Escape cancels, Return authenticates.
//
// Outlets (object and accessible names): "domain", "username", "password",
// "authenticateButton", "cancelButton".
//
// THREAD-SAFETY: main thread only.

#include "Common/AppLog.h"
#include "Platform/Desktop/Window.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace orvane {

class ActionViewController;

class AuthenticationViewController final : public desktop::ViewController {
 public:
  AuthenticationViewController();

  /// The controller whose child this is (null before).
  void setParent(ActionViewController* parent) { parent_ = parent; }
  ActionViewController* parent() const { return parent_; }

  void authenticate(QPushButton* sender);
  void cancel(QPushButton* sender);

  QLabel* domain() const { return domain_; }
  QLineEdit* username() const { return username_; }
  QLineEdit* password() const { return password_; }
  QPushButton* authenticateButton() const { return authenticateButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }

 private:
  AppLog logger_{"Action"};
  ActionViewController* parent_ = nullptr;
  QLabel* domain_ = nullptr;
  QLineEdit* username_ = nullptr;
  QLineEdit* password_ = nullptr;
  QPushButton* authenticateButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
};

}  // namespace orvane
