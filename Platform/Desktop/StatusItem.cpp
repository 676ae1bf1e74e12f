/*
 * Shows a status item either as a tray icon or as a small tool window, decided once when the item
 * is made. Setting a menu hands the same QMenu to whichever form exists, and the item keeps the
 * Menu alive through its shared pointer. Qt takes no ownership of that QMenu, so the destructor
 * detaches it from the tray first.
 */
#include "Platform/Desktop/StatusItem.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QWidget>

#include "Platform/Desktop/Menu.h"

namespace desktop {

void StatusBarButton::setImage(std::optional<QIcon> image) {
    image_ = std::move(image);
    // Qt has no optional icon, so none becomes an empty QIcon.
    icon_->setIcon(image_ ? *image_ : QIcon());
}

void StatusBarButton::setToolTip(std::string toolTip) {
    toolTip_ = std::move(toolTip);
    icon_->setToolTip(QString::fromStdString(toolTip_));
}

StatusItem::StatusItem(double length, bool withTray) : length_(length) {
    if (withTray) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        button_ = std::make_unique<StatusBarButton>(tray_.get());
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
            // Only a plain click is handled here; Qt itself opens the context menu on a context
            // request.
            if (reason == QSystemTrayIcon::Trigger) {
                popUpMenu();
            }
        });
        tray_->show();
        return;
    }
    const QString name = QGuiApplication::applicationDisplayName();
    fallback_ = new QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    fallback_->setWindowTitle(name);
    fallback_->setObjectName("StatusItemWindow");
    auto* layout = new QHBoxLayout(fallback_);
    layout->setContentsMargins(4, 4, 4, 4);
    fallbackButton_ = new QToolButton(fallback_);
    fallbackButton_->setText(name);
    fallbackButton_->setPopupMode(QToolButton::InstantPopup);
    fallbackButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    layout->addWidget(fallbackButton_);
    fallback_->show();
}

StatusItem::~StatusItem() {
    if (tray_) {
        tray_->setContextMenu(nullptr);
        tray_->hide();
    }
    // Deletes the tool button too, as its child. With a tray the pointer is null and this does
    // nothing.
    delete fallback_;
}

void StatusItem::setMenu(std::shared_ptr<Menu> menu) {
    menu_ = std::move(menu);
    QMenu* qmenu = menu_ ? menu_->qMenu() : nullptr;
    if (tray_) {
        tray_->setContextMenu(qmenu);
    }
    if (fallbackButton_) {
        fallbackButton_->setMenu(qmenu);
    }
}

// Opens the menu at the cursor, or under the lower left corner of the fallback window when there
// is one. Without a menu it does nothing.
void StatusItem::popUpMenu() {
    if (!menu_) {
        return;
    }
    QPoint where = QCursor::pos();
    if (fallback_) {
        where = fallback_->mapToGlobal(QPoint(0, fallback_->height()));
    }
    menu_->qMenu()->popup(where);
}

StatusBar& StatusBar::system() {
    static StatusBar bar;
    return bar;
}

// A value set by a test wins, even when it is false. Items that already exist keep their form if
// the answer changes later.
bool StatusBar::hasTray() const {
    if (trayForTesting_) {
        return *trayForTesting_;
    }
    return QSystemTrayIcon::isSystemTrayAvailable();
}

std::unique_ptr<StatusItem> StatusBar::statusItem(double length) {
    return std::make_unique<StatusItem>(length, hasTray());
}

}  // namespace desktop
