#include "Platform/Desktop/Window.h"

#include <QCloseEvent>
#include <QEvent>
#include <QObject>
#include <QVariant>
#include <QVBoxLayout>
#include <QWidget>

namespace desktop {

ViewController::ViewController(QWidget* view) : view_(view ? view : new QWidget()) {}

ViewController::~ViewController() {
    if (!ownedByWindow_ && view_ && !view_->parentWidget()) {
        delete view_;
    }
}

// Tells the window's delegate before a close the user or the code asked for.
// A child of the widget, so it lives as long as the widget does.
class Window::CloseWatcher : public QObject {
public:
    CloseWatcher(Window* window, QWidget* widget) : QObject(widget), window_(window) {}
    void forget() { window_ = nullptr; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (window_ && watched == window_->widget_ && event->type() == QEvent::Close) {
            window_->willClose();  // may destroy the Window (not the widget)
        }
        return false;
    }

private:
    Window* window_;
};

namespace {
constexpr const char* windowProperty = "desktopWindow";
}

Window::Window(QWidget* widget) : widget_(widget), watcher_(new CloseWatcher(this, widget)) {
    widget_->setAttribute(Qt::WA_DeleteOnClose, false);
    widget_->installEventFilter(watcher_);
    widget_->setProperty(windowProperty, QVariant::fromValue(static_cast<void*>(this)));
}

Window* Window::forWidget(QWidget* widget) {
    if (!widget) return nullptr;
    QVariant value = widget->window()->property(windowProperty);
    return value.isValid() ? static_cast<Window*>(value.value<void*>()) : nullptr;
}

void Window::beginSheet(Window& sheet, std::function<void(int)> completion) {
    sheet.sheetParent_ = this;
    sheet.sheetCompletion_ = std::move(completion);
    attachedSheet_ = &sheet;
    sheet.widget_->setWindowModality(Qt::WindowModal);
    sheet.widget_->show();
    sheet.widget_->raise();
    sheet.widget_->activateWindow();
}

void Window::endSheet(Window& sheet, int response) {
    if (sheet.sheetParent_ != this) return;
    sheet.sheetParent_ = nullptr;
    if (attachedSheet_ == &sheet) attachedSheet_ = nullptr;
    auto completion = std::move(sheet.sheetCompletion_);
    sheet.sheetCompletion_ = nullptr;
    sheet.widget_->hide();
    if (completion) completion(response);
}

Window::~Window() {
    widget_->setProperty(windowProperty, QVariant());
    if (sheetParent_ && sheetParent_->attachedSheet_ == this) sheetParent_->attachedSheet_ = nullptr;
    if (attachedSheet_) attachedSheet_->sheetParent_ = nullptr;
    // The delegate may drop the last owner of the window while the widget
    // handles its close event; the widget goes once that event is over.
    watcher_->forget();
    widget_->hide();
    widget_->deleteLater();
}

std::string Window::title() const { return widget_->windowTitle().toStdString(); }

void Window::setTitle(const std::string& title) { widget_->setWindowTitle(QString::fromStdString(title)); }

void Window::setLevel(Level level) {
    level_ = level;
    const bool wasVisible = widget_->isVisible();
    widget_->setWindowFlag(Qt::WindowStaysOnTopHint, level == Level::floating);
    if (wasVisible) {
        widget_->show();  // changing flags hides a window
    }
}

bool Window::isVisible() const { return widget_->isVisible(); }

void Window::makeKeyAndOrderFront() {
    ++makeKeyCount_;
    widget_->show();
    widget_->raise();
    widget_->activateWindow();
}

void Window::orderFrontRegardless() {
    widget_->show();
    widget_->raise();
}

void Window::orderOut() { widget_->hide(); }

void Window::close() { widget_->close(); }

void Window::willClose() {
    if (delegate_) {
        delegate_->windowWillClose(*this);
    }
}

WindowController::WindowController(std::shared_ptr<ViewController> content, std::string windowIdentifier)
    : content_(std::move(content)) {
    auto* frame = new QWidget();
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    if (content_) {
        layout->addWidget(content_->view());
        content_->ownedByWindow_ = true;
    }
    window_ = std::make_unique<Window>(frame);
    window_->setIdentifier(std::move(windowIdentifier));
}

WindowController::~WindowController() {
    // The view belongs to the window's widget tree; it goes with the window,
    // unless its controller outlives this one (work still running for it):
    // then the view is taken out of the window and goes with its controller.
    if (content_ && content_.use_count() > 1 && content_->view_) {
        content_->view_->hide();
        content_->view_->setParent(nullptr);
        content_->ownedByWindow_ = false;
    }
    window_.reset();
}

void WindowController::showWindow() { window_->orderFrontRegardless(); }

void WindowController::setContentViewController(std::shared_ptr<ViewController> content) {
    if (content == content_) return;
    if (content_ && content_->view_) {
        content_->view_->hide();
        content_->view_->setParent(nullptr);
        content_->ownedByWindow_ = false;
    }
    content_ = std::move(content);
    if (content_) {
        window_->widget()->layout()->addWidget(content_->view());
        content_->ownedByWindow_ = true;
        content_->view()->show();
    }
}

Storyboard& Storyboard::named(const std::string& name) {
    static std::map<std::string, Storyboard> storyboards;
    return storyboards[name];
}

void Storyboard::registerController(const std::string& identifier, Factory factory) {
    factories_[identifier] = std::move(factory);
}

void Storyboard::unregisterController(const std::string& identifier) { factories_.erase(identifier); }

std::shared_ptr<Controller> Storyboard::instantiateController(const std::string& identifier) const {
    auto it = factories_.find(identifier);
    if (it == factories_.end() || !it->second) {
        return nullptr;
    }
    return it->second();
}

}  // namespace desktop
