#pragma once
// The search panel ("SearchWindowController" of the storyboard "Main"): a
// small floating window without frame around a `SearchViewController`,
// which can become the key and the main window and is dragged by its top.
// It closes when it loses the keyboard to another window (another
// application's, the file manager showing a result).
//
// THREAD-SAFETY: main thread only.

#include <memory>

#include "Common/AppLog.h"
#include "Platform/Desktop/Window.h"

namespace orvane {

class SearchViewController;

class SearchWindowController final : public desktop::WindowController {
 public:
  SearchWindowController();
  ~SearchWindowController() override;

  std::shared_ptr<SearchViewController> searchViewController() const;

 private:
  class ResignWatcher;
  AppLog logger_{"SearchWindowController"};
  ResignWatcher* watcher_ = nullptr;  // a child of the panel
};

}  // namespace orvane
