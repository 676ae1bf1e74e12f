// Windows, their controllers, and the factory that makes controllers by
// identifier.
//
// A `Window` wraps one top-level QWidget: it can be shown and brought to the
// front, made the key window, given a level (floating windows stay above
// normal ones), closed, and it tells its delegate before it closes.  A
// `WindowController` owns its window and its content view controller; a
// `ViewController` owns its view.
//
// `Storyboard::named("Main")` is the application's registry of controllers:
// the application registers a factory for each identifier at start, and
// `instantiateController(identifier)` makes a new controller, or gives null
// for an identifier nobody registered.  A factory may make any kind of
// `Controller`; callers check the kind they need with dynamic_pointer_cast,
// as they would with a storyboard entry of the wrong kind.
//
// THREAD-SAFETY: main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QPointer>
#include <QWidget>

namespace desktop {

class Window;

class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    // The window is about to close (by the user or by `close()`).
    virtual void windowWillClose(Window& window) = 0;
};

class Controller {
public:
    virtual ~Controller() = default;
};

class ViewController : public Controller {
public:
    // Takes ownership of `view` (null: an empty view is made).  A view put
    // into another widget (a window's, a parent controller's view) belongs
    // to that widget from then on.
    explicit ViewController(QWidget* view = nullptr);
    ~ViewController() override;
    QWidget* view() const { return view_; }

private:
    QPointer<QWidget> view_;  // owned until a window or a parent widget takes it
    friend class WindowController;
    bool ownedByWindow_ = false;
};

class Window {
public:
    enum class Level { normal = 0, floating = 3 };

    // Takes ownership of the widget.  Destroying the window hides the
    // widget and deletes it from the event loop, so a delegate may drop the
    // window's last owner from `windowWillClose`.
    explicit Window(QWidget* widget);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    QWidget* widget() const { return widget_; }
    const std::string& identifier() const { return identifier_; }
    void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
    std::string title() const;
    void setTitle(const std::string& title);

    void setDelegate(WindowDelegate* delegate) { delegate_ = delegate; }
    WindowDelegate* delegate() const { return delegate_; }

    Level level() const { return level_; }
    void setLevel(Level level);

    bool isVisible() const;
    // Shows the window, raises it and gives it the keyboard.
    void makeKeyAndOrderFront();
    // Raises the window even while another application is active.
    void orderFrontRegardless();
    void orderOut();
    // Tells the delegate, then hides the window.
    void close();

    // How many times the window was made key (tests: desktops without a
    // window manager do not report focus).
    int makeKeyCount() const { return makeKeyCount_; }

    // Sheets: `sheet` is shown modal to this window until `endSheet` ends
    // it, which hides it and calls `completion` with the response.
    void beginSheet(Window& sheet, std::function<void(int response)> completion);
    void endSheet(Window& sheet, int response);
    // The window a sheet is attached to; null for a window that is no sheet.
    Window* sheetParent() const { return sheetParent_; }
    // The sheet attached to this window, or null.
    Window* attachedSheet() const { return attachedSheet_; }

    // The window that wraps `widget` (or the top-level widget above it).
    static Window* forWidget(QWidget* widget);

private:
    class CloseWatcher;
    void willClose();

    QWidget* widget_;  // owned
    CloseWatcher* watcher_;
    std::string identifier_;
    WindowDelegate* delegate_ = nullptr;
    Level level_ = Level::normal;
    int makeKeyCount_ = 0;
    Window* sheetParent_ = nullptr;
    Window* attachedSheet_ = nullptr;
    std::function<void(int)> sheetCompletion_;
};

class WindowController : public Controller {
public:
    // The window shows the content view controller's view.  A content view
    // controller that outlives this controller keeps its view.
    explicit WindowController(std::shared_ptr<ViewController> content, std::string windowIdentifier = {});
    ~WindowController() override;

    Window& window() { return *window_; }
    const std::shared_ptr<ViewController>& contentViewController() const { return content_; }
    // Shows `content` in the window instead of the current content, whose
    // view goes back to its controller.
    void setContentViewController(std::shared_ptr<ViewController> content);
    // Shows the window (without making it key).
    void showWindow();

private:
    std::shared_ptr<ViewController> content_;
    std::unique_ptr<Window> window_;
};

class Storyboard {
public:
    using Factory = std::function<std::shared_ptr<Controller>()>;

    static Storyboard& named(const std::string& name);

    void registerController(const std::string& identifier, Factory factory);
    void unregisterController(const std::string& identifier);
    std::shared_ptr<Controller> instantiateController(const std::string& identifier) const;

private:
    std::map<std::string, Factory> factories_;
};

}  // namespace desktop
