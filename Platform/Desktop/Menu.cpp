/*
 * Keeps a tree of menus and items in step with Qt objects: each setter stores the value and passes
 * it to the item's QAction, and each change of the item list is made in the QMenu too. Choosing an
 * item comes back through the QAction's triggered signal into performAction(), and opening a menu
 * through aboutToShow into update(). Items are shared, so one can outlive its menu, while each
 * wrapper deletes its own Qt object.
 */
#include "Platform/Desktop/Menu.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>

#include <algorithm>

namespace desktop {

MenuItem::MenuItem(std::string title, std::string identifier)
    : identifier_(std::move(identifier)), title_(std::move(title)), action_q_(new QAction()) {
    action_q_->setText(QString::fromStdString(title_));
    // Capturing this is sound because items cannot be copied or moved, and the connection ends
    // when the destructor deletes the QAction.
    QObject::connect(action_q_, &QAction::triggered, [this] { performAction(); });
}

MenuItem::MenuItem(SeparatorTag) : separator_(true), action_q_(new QAction()) {
    action_q_->setSeparator(true);
}

std::shared_ptr<MenuItem> MenuItem::separator() {
    return std::shared_ptr<MenuItem>(new MenuItem(SeparatorTag{}));
}

MenuItem::~MenuItem() { delete action_q_; }

void MenuItem::setTitle(std::string title) {
    title_ = std::move(title);
    action_q_->setText(QString::fromStdString(title_));
}

void MenuItem::setState(State state) {
    state_ = state;
    // Off is not checkable at all, on is checkable and checked, and mixed is checkable but
    // unchecked. Only state_ tells mixed from the others exactly.
    action_q_->setCheckable(state != State::off);
    action_q_->setChecked(state == State::on);
}

void MenuItem::setHidden(bool hidden) {
    hidden_ = hidden;
    action_q_->setVisible(!hidden);
}

void MenuItem::setEnabled(bool enabled) {
    enabled_ = enabled;
    action_q_->setEnabled(enabled);
}

void MenuItem::setKeyEquivalent(std::string keys) {
    keyEquivalent_ = std::move(keys);
    action_q_->setShortcut(QKeySequence(QString::fromStdString(keyEquivalent_)));
}

void MenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
    submenu_ = std::move(submenu);
    // The item shares ownership of the submenu, which keeps the QMenu behind this pointer alive
    // while it is attached.
    action_q_->setMenu(submenu_ ? submenu_->qMenu() : nullptr);
}

void MenuItem::performAction() {
    if (separator_ || !enabled_ || !action_) {
        return;
    }
    // A copy: the action may replace itself.
    auto action = action_;
    // Passes the item itself, so one function can serve several items.
    action(*this);
}

Menu::Menu(std::string title, std::string identifier)
    : title_(std::move(title)), identifier_(std::move(identifier)), menu_(new QMenu()) {
    menu_->setTitle(QString::fromStdString(title_));
    QObject::connect(menu_, &QMenu::aboutToShow, [this] { update(); });
}

Menu::~Menu() {
    // Items may outlive the menu; their actions leave the QMenu first.
    for (const auto& item : items_) {
        menu_->removeAction(item->qAction());
    }
    // Runs before items_ is destroyed, so the QMenu is gone before the items release their
    // QActions.
    delete menu_;
}

std::shared_ptr<MenuItem> Menu::addItem(std::string title, std::string identifier) {
    auto item = std::make_shared<MenuItem>(std::move(title), std::move(identifier));
    addItem(item);
    return item;
}

void Menu::addItem(std::shared_ptr<MenuItem> item) { insertItem(std::move(item), items_.size()); }

void Menu::addSeparator() { addItem(MenuItem::separator()); }

void Menu::insertItem(std::shared_ptr<MenuItem> item, size_t index) {
    // An index past the end appends: 9 in a menu of 3 items becomes 3, before is null, and QMenu
    // adds the action last.
    index = std::min(index, items_.size());
    QAction* before = index < items_.size() ? items_[index]->qAction() : nullptr;
    // Must come before the insert below, which moves item away. Both lists use the same position
    // and so keep the same order.
    menu_->insertAction(before, item->qAction());
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

void Menu::removeItem(const std::shared_ptr<MenuItem>& item) {
    // Matches the item object itself, not its identifier or title; an item not in this menu is
    // ignored.
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) {
        return;
    }
    menu_->removeAction(item->qAction());
    items_.erase(it);
}

void Menu::removeAllItems() {
    for (const auto& item : items_) {
        menu_->removeAction(item->qAction());
    }
    items_.clear();
}

std::shared_ptr<MenuItem> Menu::itemWithIdentifier(const std::string& identifier) const {
    for (const auto& item : items_) {
        if (item->identifier() == identifier) {
            return item;
        }
        // The search goes depth first, so a match inside an earlier item's submenu wins over a
        // later item of this menu.
        if (auto sub = item->submenu()) {
            if (auto found = sub->itemWithIdentifier(identifier)) {
                return found;
            }
        }
    }
    return nullptr;
}

std::shared_ptr<MenuItem> Menu::itemWithTag(int tag) const {
    for (const auto& item : items_) {
        // Tags default to 0, so without the separator test a search for 0 could return a
        // separator. It finds the first other item whose tag is 0.
        if (item->tag() == tag && !item->isSeparatorItem()) {
            return item;
        }
        if (auto sub = item->submenu()) {
            if (auto found = sub->itemWithTag(tag)) {
                return found;
            }
        }
    }
    return nullptr;
}

void Menu::update() {
    if (willOpen_) {
        // Copied so that the hook may call setWillOpen() without destroying the function that is
        // running.
        auto hook = willOpen_;
        hook(*this);
    }
}

// Lists this menu only, without descending into submenus. Disabled items are included, as they are
// still shown.
std::vector<std::string> Menu::visibleTitles() const {
    std::vector<std::string> titles;
    for (const auto& item : items_) {
        if (item->isHidden()) {
            continue;
        }
        titles.push_back(item->isSeparatorItem() ? "-" : item->title());
    }
    return titles;
}

}  // namespace desktop
