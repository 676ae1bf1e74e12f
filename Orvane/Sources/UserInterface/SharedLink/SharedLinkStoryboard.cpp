// The storyboard "SharedLink": the creation window, its result sheet and
// the password popover; and the description window of the file-link
// service in the storyboard "Main".
#include <QHBoxLayout>
#include <QLineEdit>

#include "Orvane/Sources/UserInterface/Services/ServicesProvider.h"
#include "Orvane/Sources/UserInterface/SharedLink/CreateSharedLinkViewController.h"
#include "Orvane/Sources/UserInterface/SharedLink/SharedLinkResultViewController.h"

namespace orvane {

// Each registered lambda builds a new window or view whenever it is called, so nothing is created
// at registration and no state is shared between two instances.
void registerSharedLinkStoryboard() {
  auto& storyboard = desktop::Storyboard::named("SharedLink");
  storyboard.registerController("CreateSharedLinkWindowController", [] {
    auto content = std::make_shared<CreateSharedLinkViewController>();
    auto controller = std::make_shared<desktop::WindowController>(content, createSharedLinkWindowIdentifier);
    controller->window().setTitle("Create Shared Link");
    // The content's viewDidLoad() is called here by hand, after the window controller has been
    // made around it; none of the other factories makes this call.
    content->viewDidLoad();
    return controller;
  });
  storyboard.registerController("SharedLinkResultWindowController", [] {
    // The content must come from make_shared (or be otherwise owned by a shared_ptr), because its
    // configure() calls shared_from_this().
    auto controller = std::make_shared<desktop::WindowController>(std::make_shared<SharedLinkResultViewController>(),
                                                                  "SharedLinkResultWindow");
    controller->window().setTitle("Shared Link");
    return controller;
  });
  storyboard.registerController("PasswordPopoverViewController", [] {
    auto* view = new QWidget();
    view->setObjectName("PasswordPopoverViewController");
    auto* layout = new QHBoxLayout(view);
    auto* field = outlet(new QLineEdit(view), "passwordPopoverTextField");
    field->setReadOnly(true);
    // The field is a local of this factory and the returned controller has no outlet for it, so
    // its object name and this tag are what identify it within the view.
    field->setProperty("tag", 1);
    field->setMinimumWidth(200);
    layout->addWidget(field);
    // A bare view controller, without a window of its own, unlike the other three factories.
    return std::make_shared<desktop::ViewController>(view);
  });
  desktop::Storyboard::named("Main").registerController("ServicesDescrptionWindowController", [] {
    auto controller = std::make_shared<desktop::WindowController>(std::make_shared<ServicesDescrptionViewController>(),
                                                                  "ServicesDescrptionWindow");
    controller->window().setTitle("Create a shared link");
    return controller;
  });
}

}  // namespace orvane
