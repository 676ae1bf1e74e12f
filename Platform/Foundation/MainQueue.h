// The main queue: closures run on the main thread's event loop.
//
// User-interface work and published values are delivered on the main queue.
// `MainQueue::post()` appends a closure from any thread; whoever owns the
// main loop runs queued closures with `drain()`.  In the host application the
// Qt event loop is that owner: at start it installs a wake-up handler that
// schedules a drain on the loop, e.g.
//
//   foundation::MainQueue::setWakeUpHandler([] {
//       QMetaObject::invokeMethod(qApp, [] { foundation::MainQueue::drain(); },
//                                 Qt::QueuedConnection);
//   });
//
// Without a handler (tests, command-line tools) nothing runs until the owner
// calls `drain()` or `runUntil()` explicitly.
//
// `drain()` runs the closures that were queued when it was called, in order,
// and returns how many ran; closures they post wait for the next drain, so a
// closure that re-posts itself cannot starve the loop.  It may be re-entered
// from a closure (a modal dialog's nested event loop drains too).
//
// An exception that escapes a closure is reported on standard error and does
// not stop the drain.
//
// THREAD-SAFETY:
//  1. `post()`, `pendingCount()` and `setWakeUpHandler()` may be called from
//     any thread.
//  2. `drain()` and `runUntil()` belong to the main thread (the loop's owner).
//  3. The wake-up handler is called on the posting thread after every post,
//     possibly while the poster holds locks of its own: it must only
//     schedule a drain, never block or call back into the poster.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace foundation {

class MainQueue {
public:
    MainQueue() = delete;

    static void post(std::function<void()> job);
    // Runs the closures queued at the time of the call; returns their number.
    static std::size_t drain();
    // Runs queued closures, waiting for new ones, until `done()` is true or
    // `timeout` of real time has passed; returns `done()`.  `done()` is
    // tested after each drain, so it should depend on what closures do.
    static bool runUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
    static std::size_t pendingCount();
    // Installs (or, with an empty function, removes) the wake-up handler.
    static void setWakeUpHandler(std::function<void()> wakeUp);
};

}  // namespace foundation
