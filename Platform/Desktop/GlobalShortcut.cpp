/*
 * Grabs one key combination on the X root window and reports each press to a handler on the main
 * queue. The constructor connects, maps the keysym to keycodes and grabs them; only if all of that
 * succeeds does it start a thread that waits for X events. A failure leaves an error text and no
 * thread. Presses travel from the listening thread through the main queue to the handler, which a
 * mutex guards because it can be replaced at any time. Destruction wakes the thread through a pipe
 * and joins it before the connection is released.
 */
#include "Platform/Desktop/GlobalShortcut.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "Platform/Foundation/MainQueue.h"

namespace desktop {

// Owns the X connection and the pipe. Its destructor also runs on the constructor's early returns,
// so it copes with any part not yet set up.
struct GlobalShortcut::Connection {
    xcb_connection_t* xcb = nullptr;
    xcb_window_t root = 0;
    std::vector<xcb_keycode_t> keycodes;
    uint16_t mask = 0;
    // listen polls the read end [0]; the destructor of GlobalShortcut writes to [1].
    int wake[2] = {-1, -1};

    ~Connection() {
        if (xcb) {
            for (xcb_keycode_t code : keycodes) {
                // XCB_MOD_MASK_ANY releases every modifier combination on the key at once, the
                // lock variants included.
                xcb_ungrab_key(xcb, code, root, XCB_MOD_MASK_ANY);
            }
            xcb_flush(xcb);
            xcb_disconnect(xcb);
        }
        if (wake[0] >= 0) {
            ::close(wake[0]);
            ::close(wake[1]);
        }
    }
};

namespace {

// Option becomes Mod1 and command Mod4. For example shift with command gives 0x01 | 0x40 = 0x41.
uint16_t xMask(unsigned modifiers) {
    uint16_t mask = 0;
    if (modifiers & GlobalShortcut::shift) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & GlobalShortcut::control) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & GlobalShortcut::option) mask |= XCB_MOD_MASK_1;
    if (modifiers & GlobalShortcut::command) mask |= XCB_MOD_MASK_4;
    return mask;
}

// Caps Lock and Num Lock (Mod2 on nearly every keyboard map) must not keep
// the shortcut from working, so each is grabbed too.
constexpr uint16_t lockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

}  // namespace

GlobalShortcut::GlobalShortcut(uint32_t keysym, unsigned modifiers) : keysym_(keysym), modifiers_(modifiers) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        error_ = "no X display";
        return;
    }
    auto connection = std::make_unique<Connection>();
    int screenNumber = 0;
    connection->xcb = xcb_connect(nullptr, &screenNumber);
    // xcb_connect returns an object even on failure, and it still has to be disconnected. Clearing
    // the pointer afterwards keeps ~Connection from doing that again.
    if (xcb_connection_has_error(connection->xcb)) {
        xcb_disconnect(connection->xcb);
        connection->xcb = nullptr;
        error_ = "cannot connect to the X display";
        return;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection->xcb);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem; ++i) {
        xcb_screen_next(&screens);
    }
    connection->root = screens.data->root;
    connection->mask = xMask(modifiers);

    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection->xcb);
    xcb_keycode_t* codes = symbols ? xcb_key_symbols_get_keycode(symbols, keysym) : nullptr;
    // One keysym can sit on several keys, so every keycode is collected up to the XCB_NO_SYMBOL
    // that ends the list.
    for (xcb_keycode_t* code = codes; code && *code != XCB_NO_SYMBOL; ++code) {
        connection->keycodes.push_back(*code);
    }
    std::free(codes);
    if (symbols) {
        xcb_key_symbols_free(symbols);
    }
    if (connection->keycodes.empty()) {
        error_ = "the keyboard has no such key";
        return;
    }

    bool taken = false;
    for (xcb_keycode_t code : connection->keycodes) {
        for (uint16_t lock : lockVariants) {
            xcb_void_cookie_t cookie =
                xcb_grab_key_checked(connection->xcb, 1, connection->root, static_cast<uint16_t>(connection->mask | lock),
                                     code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            // Waits for the server's verdict on this grab. It is refused when another client
            // already holds the same key and modifiers.
            if (xcb_generic_error_t* failure = xcb_request_check(connection->xcb, cookie)) {
                taken = true;
                std::free(failure);
            }
        }
    }
    // All or nothing: a partial grab would make the shortcut depend on the state of Caps Lock or
    // Num Lock. Releasing a combination that was not obtained has no effect.
    if (taken) {
        for (xcb_keycode_t code : connection->keycodes) {
            for (uint16_t lock : lockVariants) {
                xcb_ungrab_key(connection->xcb, code, connection->root, static_cast<uint16_t>(connection->mask | lock));
            }
        }
        xcb_flush(connection->xcb);
        error_ = "the shortcut is already taken by another application";
        return;
    }
    if (::pipe2(connection->wake, O_CLOEXEC) != 0) {
        error_ = "cannot make a pipe";
        return;
    }
    // Must precede the thread, because listen reads connection_ straight away.
    connection_ = std::move(connection);
    registered_ = true;
    thread_ = std::jthread([this](std::stop_token stop) { listen(stop); });
}

GlobalShortcut::~GlobalShortcut() {
    if (thread_.joinable()) {
        thread_.request_stop();
        const char byte = 1;
        // The stop request alone would not end a poll that waits without a timeout; the byte makes
        // the pipe readable.
        [[maybe_unused]] ssize_t written = ::write(connection_->wake[1], &byte, 1);
        thread_.join();
    }
}

void GlobalShortcut::setKeyDownHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // Held by shared_ptr so that a call already posted keeps its handler alive when another one is
    // set.
    handler_ = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
}

bool GlobalShortcut::hasKeyDownHandler() const {
    std::lock_guard lock(mutex_);
    return handler_ != nullptr;
}

void GlobalShortcut::keyDown() {
    std::shared_ptr<std::function<void()>> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (handler) {
        // Posted with the mutex released, and run on the main queue, so the handler may itself
        // call setKeyDownHandler.
        foundation::MainQueue::post([handler] { (*handler)(); });
    }
}

void GlobalShortcut::listen(std::stop_token stop) {
    const int fd = xcb_get_file_descriptor(connection_->xcb);
    while (!stop.stop_requested()) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {connection_->wake[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (entries[1].revents != 0) {
            return;
        }
        // Takes every event xcb has buffered: one read of the socket can bring in several, and
        // poll would not signal for those left behind.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_->xcb)) {
            // The top bit only marks events sent by another client, so it is masked off before
            // comparing.
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
                auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
                // Removes the lock bits that the grabs allowed: with mask 0x41 and both locks on,
                // the state 0x53 becomes 0x41 and matches.
                const uint16_t held = press->state & ~(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
                for (xcb_keycode_t code : connection_->keycodes) {
                    if (press->detail == code && held == connection_->mask) {
                        keyDown();
                    }
                }
            }
            // xcb hands over events allocated with malloc, and the receiver frees them.
            std::free(event);
        }
        if (xcb_connection_has_error(connection_->xcb)) {
            return;  // the X server went away: the shortcut falls silent
        }
    }
}

}  // namespace desktop
