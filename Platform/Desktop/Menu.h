// Menus as the application code builds and changes them: items with an
// identifier, a tag, a title, a state, hidden and enabled flags, an action
// and an optional submenu; a hook that runs each time the menu is about to
// open.  Each menu is shown through a QMenu and each item through a QAction
// that follow every change at once.
//
// NOTE: a hidden item stays in the menu (and in `items()`); it is only not
// shown.  A separator is an item too, so hiding one works as for any item.
//
// THREAD-SAFETY: main thread only, like every Qt widget.
//
// EXAMPLE USAGE:
//   auto menu = std::make_shared<desktop::Menu>("Orvane");
//   auto quit = menu->addItem("Quit Orvane", "quit");
//   quit->setAction([](desktop::MenuItem&) { desktop::Application::shared()->terminate(); });
//   menu->setWillOpen([](desktop::Menu& m) { m.itemWithIdentifier("quit")->setEnabled(true); });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QMenu;

namespace desktop {

class Menu;

class MenuItem {
public:
    enum class State { off, on, mixed };

    explicit MenuItem(std::string title, std::string identifier = {});
    static std::shared_ptr<MenuItem> separator();
    ~MenuItem();
    MenuItem(const MenuItem&) = delete;
    MenuItem& operator=(const MenuItem&) = delete;

    const std::string& identifier() const { return identifier_; }
    void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    State state() const { return state_; }
    void setState(State state);
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool isSeparatorItem() const { return separator_; }
    // A key sequence in Qt's portable text form ("Ctrl+Q"); empty for none.
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string keys);

    std::shared_ptr<Menu> submenu() const { return submenu_; }
    void setSubmenu(std::shared_ptr<Menu> submenu);

    // Runs when the user chooses the item (and by performAction()).
    void setAction(std::function<void(MenuItem&)> action) { action_ = std::move(action); }
    bool hasAction() const { return static_cast<bool>(action_); }
    // What choosing the item does: nothing for a disabled item, a separator
    // or an item without action.
    void performAction();

    QAction* qAction() const { return action_q_; }

private:
    struct SeparatorTag {};
    explicit MenuItem(SeparatorTag);

    std::string identifier_;
    std::string title_;
    int tag_ = 0;
    State state_ = State::off;
    bool hidden_ = false;
    bool enabled_ = true;
    bool separator_ = false;
    std::string keyEquivalent_;
    std::shared_ptr<Menu> submenu_;
    std::function<void(MenuItem&)> action_;
    QAction* action_q_;  // owned
};

class Menu : public std::enable_shared_from_this<Menu> {
public:
    explicit Menu(std::string title = {}, std::string identifier = {});
    ~Menu();
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    const std::string& title() const { return title_; }
    const std::string& identifier() const { return identifier_; }

    std::shared_ptr<MenuItem> addItem(std::string title, std::string identifier = {});
    void addItem(std::shared_ptr<MenuItem> item);
    void addSeparator();
    void insertItem(std::shared_ptr<MenuItem> item, size_t index);
    void removeItem(const std::shared_ptr<MenuItem>& item);
    void removeAllItems();
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
    // The first item with that identifier or tag, also in submenus; null when none.
    std::shared_ptr<MenuItem> itemWithIdentifier(const std::string& identifier) const;
    std::shared_ptr<MenuItem> itemWithTag(int tag) const;

    // Runs before the menu opens, on the main thread.
    void setWillOpen(std::function<void(Menu&)> hook) { willOpen_ = std::move(hook); }
    // Runs the will-open hook (what opening the menu does first).
    void update();

    // The titles of the items a user sees, in order ("-" for a separator).
    std::vector<std::string> visibleTitles() const;

    QMenu* qMenu() const { return menu_; }

private:
    std::string title_;
    std::string identifier_;
    std::vector<std::shared_ptr<MenuItem>> items_;
    std::function<void(Menu&)> willOpen_;
    QMenu* menu_;  // owned
};

}  // namespace desktop
