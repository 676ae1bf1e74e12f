// An item of the desktop's status area (the tray), with the application's
// menu.
//
// Where the desktop has a system tray, the item is a tray icon: its button
// carries the image and the tooltip, and clicking it opens the menu.  Where
// it has none (a bare X server, the offscreen platform, a desktop without a
// status-notifier host), the item has no button (`button()` is null) and is
// shown instead as a small window of its own titled with the application's
// name, whose single button opens the same menu; code that sets the image
// and tooltip through the button simply skips that step there.
//
// `StatusBar::system().statusItem(...)` makes a new item each time; it stays
// shown while the returned object lives.
//
// THREAD-SAFETY: main thread only.
#pragma once

#include <QIcon>

#include <memory>
#include <optional>
#include <string>

class QSystemTrayIcon;
class QToolButton;
class QWidget;

namespace desktop {

class Menu;

class StatusBarButton {
public:
    explicit StatusBarButton(QSystemTrayIcon* icon) : icon_(icon) {}

    std::optional<QIcon> image() const { return image_; }
    void setImage(std::optional<QIcon> image);
    bool isTemplateImage() const { return template_; }
    void setTemplateImage(bool isTemplate) { template_ = isTemplate; }
    const std::string& toolTip() const { return toolTip_; }
    void setToolTip(std::string toolTip);

private:
    QSystemTrayIcon* icon_;
    std::optional<QIcon> image_;
    bool template_ = false;
    std::string toolTip_;
};

class StatusItem {
public:
    static constexpr double variableLength = -1;

    StatusItem(double length, bool withTray);
    ~StatusItem();
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    double length() const { return length_; }
    // Null where the desktop has no tray.
    StatusBarButton* button() { return button_.get(); }

    std::shared_ptr<Menu> menu() const { return menu_; }
    void setMenu(std::shared_ptr<Menu> menu);

    // The window that stands in for the tray icon; null with a tray.
    QWidget* fallbackWindow() const { return fallback_; }
    // Opens the menu where the user would see it (tests: at the fallback
    // window or the screen's corner).
    void popUpMenu();

private:
    double length_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<StatusBarButton> button_;
    QWidget* fallback_ = nullptr;  // owned
    QToolButton* fallbackButton_ = nullptr;
    std::shared_ptr<Menu> menu_;
};

class StatusBar {
public:
    static StatusBar& system();

    std::unique_ptr<StatusItem> statusItem(double length);

    // Whether the desktop has a tray; a test may decide (none asks Qt).
    bool hasTray() const;
    void setTrayAvailableForTesting(std::optional<bool> available) { trayForTesting_ = available; }

private:
    std::optional<bool> trayForTesting_;
};

}  // namespace desktop
