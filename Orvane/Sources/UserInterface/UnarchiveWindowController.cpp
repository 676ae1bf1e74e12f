/*
 * Connects the archive window to its content: construction sets up the window, makes this object
 * its delegate and gives the content a pointer to the window, after which an archive can be handed
 * over. Both steps test the content's type at run time, because the second constructor accepts any
 * view controller.
 */
#include "Orvane/Sources/UserInterface/UnarchiveWindowController.h"

#include <QWidget>

#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/UserInterface/UnarchiveViewController.h"
#include "Platform/Desktop/Process.h"

namespace orvane {

UnarchiveWindowController::UnarchiveWindowController() : UnarchiveWindowController(UnarchiveViewController::make()) {}

UnarchiveWindowController::UnarchiveWindowController(std::shared_ptr<desktop::ViewController> content)
    : desktop::WindowController(std::move(content), "UnarchiveWindow") {
  window().setTitle("Orvane");
  window().setDelegate(this);
  window().widget()->setWindowFlag(Qt::WindowMinMaxButtonsHint, false);
  if (auto unarchive = std::dynamic_pointer_cast<UnarchiveViewController>(contentViewController())) {
    unarchive->setWindow(&window());
  }
}

void UnarchiveWindowController::startUnarchive(const std::filesystem::path& archive) {
  auto unarchive = std::dynamic_pointer_cast<UnarchiveViewController>(contentViewController());
  if (!unarchive) {
    logger_.error("contentViewController is not UnarchiveViewController");
    window().close();
    return;
  }
  unarchive->startUnarchive(archive);
}

void UnarchiveWindowController::windowWillClose(desktop::Window&) {
  logger_.info("Enter");
  auto* delegate = AppDelegate::shared();
  // With no application delegate there is neither a flag to clear nor a launch mode to ask about,
  // so closing ends here.
  if (!delegate) return;
  delegate->setIsUnarchiving(false);
  if (delegate->shouldTerminateAfterUnarchive()) desktop::Process::exit(0);
}

}  // namespace orvane
