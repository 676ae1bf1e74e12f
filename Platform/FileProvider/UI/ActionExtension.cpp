/*
 * Gives a plug-in's controller its default behaviour: an error is ignored and leaves the request
 * open, while an action is cancelled as unsupported.
 */
#include "Platform/FileProvider/UI/ActionExtension.h"

#include <QWidget>

namespace fileprovider {

ActionExtensionViewController::ActionExtensionViewController() : desktop::ViewController(new QWidget()) {}

ActionExtensionViewController::~ActionExtensionViewController() = default;

void ActionExtensionViewController::prepareForError(const foundation::Error&) {}

void ActionExtensionViewController::prepareForAction(const std::string&, const std::vector<std::string>&) {
    if (context_) context_->cancelRequest(foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError));
}

void ActionExtensionViewController::addChildViewController(std::shared_ptr<desktop::ViewController> child) {
    // Null children are dropped, so childViewControllers() holds no empty pointers.
    if (child) children_.push_back(std::move(child));
}

}  // namespace fileprovider
