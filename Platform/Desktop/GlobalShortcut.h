// A keyboard shortcut that works whatever application is active.
//
// It is registered when made: on an X server (the X display of $DISPLAY,
// XWayland included) the key is grabbed on the root window for the
// modifiers given, with and without Caps Lock and Num Lock.  Without an X
// server it is inert: `isRegistered()` is false, `registrationError()` says
// why, and nothing else happens.  A combination another client already
// grabbed cannot be registered either (`registrationError()` says so).
//
// The shortcut never pauses; it stays registered until destroyed.  Each
// key press (key-down only) of the combination calls the key-down handler
// on the main queue; without a handler a press does nothing.
//
// THREAD-SAFETY: `setKeyDownHandler` may be called from any thread; the
// handler runs on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace desktop {

class GlobalShortcut {
public:
    enum Modifier : unsigned {
        shift = 1u << 0,
        control = 1u << 2,
        option = 1u << 3,   // Alt (X's Mod1)
        command = 1u << 6,  // Super (X's Mod4)
    };

    // `keysym`: the X key symbol of the key (lower-case letters are their
    // ASCII codes, 'j' for J).
    GlobalShortcut(uint32_t keysym, unsigned modifiers);
    ~GlobalShortcut();
    GlobalShortcut(const GlobalShortcut&) = delete;
    GlobalShortcut& operator=(const GlobalShortcut&) = delete;

    uint32_t keysym() const { return keysym_; }
    unsigned modifiers() const { return modifiers_; }
    bool isRegistered() const { return registered_; }
    const std::string& registrationError() const { return error_; }

    void setKeyDownHandler(std::function<void()> handler);
    bool hasKeyDownHandler() const;
    // What a key press does: posts the handler to the main queue.
    void keyDown();

private:
    struct Connection;
    void listen(std::stop_token stop);

    uint32_t keysym_;
    unsigned modifiers_;
    bool registered_ = false;
    std::string error_;
    std::unique_ptr<Connection> connection_;
    mutable std::mutex mutex_;
    std::shared_ptr<std::function<void()>> handler_;  // guarded by mutex_
    std::jthread thread_;
};

}  // namespace desktop
