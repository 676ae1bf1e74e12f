#pragma once
// The archive window ("UnarchiveWindowController" of the storyboard "Main"):
// a small window around an `UnarchiveViewController`, and the delegate of
// that window.
//
// `startUnarchive` hands the archive to the content; a window whose content
// is not an archive view controller logs
// "contentViewController is not UnarchiveViewController" and closes.
// Closing the window clears the application delegate's `isUnarchiving` and,
// when the process was started only to open the archive
// (`shouldTerminateAfterUnarchive`), ends it at once with status 0.
//
// THREAD-SAFETY: main thread only.

#include <filesystem>
#include <memory>

#include "Common/AppLog.h"
#include "Platform/Desktop/Window.h"

namespace orvane {

class UnarchiveWindowController : public desktop::WindowController, public desktop::WindowDelegate {
 public:
  /// The window with a new `UnarchiveViewController`.
  UnarchiveWindowController();
  /// The window around another content (tests).
  explicit UnarchiveWindowController(std::shared_ptr<desktop::ViewController> content);

  virtual void startUnarchive(const std::filesystem::path& archive);

  // desktop::WindowDelegate
  void windowWillClose(desktop::Window& window) override;

 private:
  AppLog logger_{"UnarchiveWindowController"};
};

}  // namespace orvane
