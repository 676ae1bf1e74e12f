/*
 * Builds the sign-in form in the constructor and ends the extension's request when the user
 * cancels. The domain label starts empty; `ActionViewController::prepareForError` fills it after
 * it has called `setParent` and added this controller as a child. Clicks on Cancel and the Escape
 * key both run `cancel`, which reaches the request through the parent's extension context, so
 * neither has an effect until a parent is set.
 */
#include "OrvaneFileProviderAction/AuthenticationViewController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "OrvaneFileProviderAction/ActionViewController.h"

namespace orvane {
namespace {

// Gives a widget one string as both object name and accessible name and returns it, so creation
// and naming fit in one expression. The tests find widgets with `findChild` by these strings, so a
// renamed widget is no longer found there.
template <typename Widget>
Widget* named(Widget* widget, const char* name) {
  widget->setObjectName(name);
  widget->setAccessibleName(name);
  return widget;
}

}  // namespace

AuthenticationViewController::AuthenticationViewController() {
  QWidget* root = view();
  root->setMinimumWidth(380);
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(20, 20, 20, 16);
  auto* title = new QLabel("Sign in to continue using this location.", root);
  title->setWordWrap(true);
  layout->addWidget(title);
  auto* form = new QFormLayout();
  domain_ = named(new QLabel(root), "domain");
  domain_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  username_ = named(new QLineEdit(root), "username");
  password_ = named(new QLineEdit(root), "password");
  password_->setEchoMode(QLineEdit::Password);
  form->addRow("Domain:", domain_);
  form->addRow("User name:", username_);
  form->addRow("Password:", password_);
  layout->addLayout(form);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  cancelButton_ = named(new QPushButton("Cancel", root), "cancelButton");
  authenticateButton_ = named(new QPushButton("Authenticate", root), "authenticateButton");
  authenticateButton_->setDefault(true);
  buttons->addWidget(cancelButton_);
  buttons->addWidget(authenticateButton_);
  layout->addLayout(buttons);
  // `root` is the context object of each connection: once it is destroyed, Qt drops the connection
  // and the lambda holding `this` is not called.
  QObject::connect(cancelButton_, &QPushButton::clicked, root, [this] { cancel(cancelButton_); });
  QObject::connect(authenticateButton_, &QPushButton::clicked, root, [this] { authenticate(authenticateButton_); });
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), root);
  QObject::connect(escape, &QShortcut::activated, root, [this] { cancel(cancelButton_); });
  // Focus given to the sheet as a whole lands in the user name field, ready for typing.
  root->setFocusProxy(username_);
  QWidget::setTabOrder(username_, password_);
  QWidget::setTabOrder(password_, cancelButton_);
  QWidget::setTabOrder(cancelButton_, authenticateButton_);
}

void AuthenticationViewController::authenticate(QPushButton*) {
  // Only a sheet of the action extension authenticates; nothing more is
  // done with the fields yet.
  if (!parent_) return;
}

void AuthenticationViewController::cancel(QPushButton*) {
  if (!parent_) return;
  if (auto* context = parent_->extensionContext()) {
    context->cancelRequest(foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSUserCancelledError));
  }
}

}  // namespace orvane
