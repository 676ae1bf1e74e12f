/*
 * Wraps the search view in a frameless floating tool window and closes it once another window
 * becomes active. The constructor builds the content first, then styles the window, installs the
 * watcher and finally gives the content its window pointer.
 */
#include "Orvane/Sources/UserInterface/SearchWindowController.h"

#include <QEvent>
#include <QWidget>

#include "Orvane/Sources/UserInterface/SearchViewController.h"

namespace orvane {

// The panel closes when it resigns key status.
class SearchWindowController::ResignWatcher final : public QObject {
 public:
  ResignWatcher(QWidget* panel, desktop::Window* window) : QObject(panel), window_(window) {}
  // The watcher belongs to the panel and outlives the controller, so its pointer is cleared before
  // the window goes.
  void forget() { window_ = nullptr; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // The visibility test ignores a deactivation that arrives once the panel is hidden.
    if (window_ && event->type() == QEvent::WindowDeactivate && window_->isVisible()) {
      window_->close();
    }
    return false;
  }

 private:
  desktop::Window* window_;
};

SearchWindowController::SearchWindowController() : desktop::WindowController(SearchViewController::make(), "SearchWindow") {
  QWidget* panel = window().widget();
  panel->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  window().setTitle("Search in Orvane");
  window().setLevel(desktop::Window::Level::floating);
  panel->resize(720, 420);
  watcher_ = new ResignWatcher(panel, &window());
  panel->installEventFilter(watcher_);
  // Without this pointer, Escape could not close the panel and Return would not move the focus to
  // the table.
  searchViewController()->setWindow(&window());
}

// The panel's widget (and the watcher with it) goes after this, from the
// event loop.
SearchWindowController::~SearchWindowController() { watcher_->forget(); }

std::shared_ptr<SearchViewController> SearchWindowController::searchViewController() const {
  return std::dynamic_pointer_cast<SearchViewController>(contentViewController());
}

}  // namespace orvane
