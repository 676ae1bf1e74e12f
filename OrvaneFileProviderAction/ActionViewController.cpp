#include "OrvaneFileProviderAction/ActionViewController.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "OrvaneFileProviderAction/AuthenticationViewController.h"

namespace orvane {

// The view is an empty one, made by the base class (no layout file).
ActionViewController::ActionViewController() = default;

fileprovider::Domain ActionViewController::fileProviderDomain() const {
  auto* context = extensionContext();
  return fileprovider::Domain(context ? context->domainIdentifier().value_or("") : "", "");
}

void ActionViewController::prepareForError(const foundation::Error&) {
  auto* context = extensionContext();
  if (!context || !context->domainIdentifier()) {
    // Nothing could fill the sheet: the request ends as the user's cancel.
    if (context) context->cancelRequest(foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSUserCancelledError));
    return;
  }
  auto authentication = std::make_shared<AuthenticationViewController>();
  authentication->setParent(this);
  addChildViewController(authentication);
  // The sheet fills this view.
  auto* layout = view()->layout() ? view()->layout() : new QVBoxLayout(view());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(authentication->view());
  authentication->domain()->setText(QString::fromStdString(fileProviderDomain().identifier()));
}

}  // namespace orvane

FILEPROVIDER_ACTION_EXTENSION_FACTORY(orvane::ActionViewController)
