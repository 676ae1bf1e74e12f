// A tree of progress objects with unit counts and cancellation.
//
// A `Progress` counts work in units: `totalUnitCount` of them, of which
// `completedUnitCount` are done.  Work done elsewhere is attached as a child
// with `addChild(child, pendingUnitCount)`: while the child runs, its fraction
// contributes `pendingUnitCount * child.fractionCompleted()` units to the
// parent's fraction; when the child finishes (its completed count reaches its
// total, total > 0) the pending units are added to the parent's completed
// count once and the child no longer contributes.  Children of failed work
// that never finish stay attached and keep contributing their partial
// fraction.
//
// Cancelling a progress marks it cancelled, runs its cancellation handler and
// cancels its children.  The handler is a `CancellationHandler`: a shared,
// run-at-most-once closure.  It can be read, replaced and put back, which is
// how a layer chains its own handler in front of the one already installed:
//
//   auto saved = progress->cancellationHandler();
//   progress->setCancellationHandler([registry, saved] {
//       registry->cancelAll();
//       if (saved) saved();
//   });
//   ... work ...
//   progress->setCancellationHandler(saved);   // on every way out
//
// Because a handler runs at most once over all its copies, putting back a
// handler that already ran through such a chain does not run it again, even
// on a cancelled progress.
//
// Cancellation semantics:
//  - cancel before a handler is set: the progress is cancelled; the handler
//    set later runs at once, on the thread that sets it.
//  - cancel while work runs: the handler runs on the cancelling thread,
//    before `cancel()` returns; then every child is cancelled the same way.
//  - cancel after the work finished: still marks it cancelled and runs the
//    handler (finishing does not disarm cancellation).
//  - cancel twice: the second call does nothing.
//  - a handler that throws: the children are still cancelled, then cancel()
//    rethrows the first exception a handler threw.
//  - a child added to a cancelled parent is cancelled at once, on the adding
//    thread.
//  - destruction: nothing runs; a handler that never ran is dropped.
//
// Observers of `fractionCompleted` (for a progress bar) are called on the
// thread that changed the counts of the progress or of any descendant, after
// the change, with the new fraction; a user interface hops to the main queue
// from there.  An observer may be called more than once for one change.
//
// NOTE: a progress has at most one parent; adding a child that already has a
// parent, or the progress to itself, throws std::invalid_argument.
//
// THREAD-SAFETY:
//  1. Every member may be called from any thread at once; each progress
//     guards its state with its own mutex.
//  2. No lock is held while a handler runs or while another progress is
//     called, so handlers may call back into any progress (read, set a
//     handler, add children, cancel).
//  3. `isCancelled()` is a lock-free read.
//  4. Objects are shared: create them with `Progress::create()`.  A parent
//     keeps its children alive; a child refers to its parent weakly.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Foundation/Subscription.h"

namespace foundation {

// A shared closure that runs at most once over all of its copies.  An empty
// handler does nothing when called.
class CancellationHandler {
public:
    CancellationHandler() = default;
    CancellationHandler(std::function<void()> body);  // NOLINT: implicit by design
    template <typename F>
        requires(std::invocable<F&> && !std::same_as<std::remove_cvref_t<F>, CancellationHandler> &&
                 !std::same_as<std::remove_cvref_t<F>, std::function<void()>>)
    CancellationHandler(F&& body)  // NOLINT: implicit, so lambdas can be passed
        : CancellationHandler(std::function<void()>(std::forward<F>(body))) {}
    CancellationHandler(std::nullptr_t) {}             // NOLINT

    explicit operator bool() const { return state_ != nullptr; }
    // Runs the closure on the calling thread, the first time only.
    void operator()() const;
    // True once the closure has started running.
    bool hasRun() const;
    // The same closure (copies compare equal).
    friend bool operator==(const CancellationHandler& a, const CancellationHandler& b) {
        return a.state_ == b.state_;
    }

private:
    struct State {
        std::function<void()> body;
        std::atomic<bool> ran{false};
    };
    std::shared_ptr<State> state_;
};

class Progress : public std::enable_shared_from_this<Progress> {
    struct Token {};

public:
    // A progress with the given total (0: no unit count).
    static std::shared_ptr<Progress> create(std::int64_t totalUnitCount = 0);
    explicit Progress(Token, std::int64_t totalUnitCount);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    std::int64_t totalUnitCount() const;
    void setTotalUnitCount(std::int64_t count);
    // Units done here, including the pending units of finished children.
    std::int64_t completedUnitCount() const;
    void setCompletedUnitCount(std::int64_t count);

    // completed plus the running children's share, over total; within [0, 1];
    // 0 while the total is not positive.
    double fractionCompleted() const;
    // Total is positive and completed has reached it.
    bool isFinished() const;

    // Attaches `child` worth `pendingUnitCount` of this progress's units.  A
    // child that has already finished adds its units at once.
    void addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount);

    void cancel();
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Calls `observer` after every change of the fraction (see above) until
    // the returned token is cancelled or destroyed.  A call already under way
    // on another thread may still end after that.
    [[nodiscard]] Subscription observeFractionCompleted(std::function<void(double)> observer);

    CancellationHandler cancellationHandler() const;
    // Installs `handler`; when the progress is already cancelled it is run at
    // once on the calling thread (a handler that already ran stays silent).
    void setCancellationHandler(CancellationHandler handler);

private:
    struct Child {
        std::shared_ptr<Progress> progress;
        std::int64_t pendingUnitCount;
    };

    struct Observer {
        explicit Observer(std::function<void(double)> call) : call(std::move(call)) {}
        const std::function<void(double)> call;
        std::atomic<bool> active{true};
    };

    // Sets total_ or completed_ and reports the change.
    void setCount(std::int64_t Progress::*field, std::int64_t count);
    // Called (with no lock held) after this progress's counts changed.
    void reportIfFinished();
    // Tells the observers of this progress and of its ancestors.
    void notifyChanged();
    void childDidFinish(const Progress* child);

    mutable std::mutex mutex_;
    std::int64_t total_;                 // guarded by mutex_
    std::int64_t completed_ = 0;         // guarded by mutex_
    std::vector<Child> children_;        // guarded by mutex_; children not yet finished
    std::weak_ptr<Progress> parent_;     // guarded by mutex_
    bool hasParent_ = false;             // guarded by mutex_
    bool reportedToParent_ = false;      // guarded by mutex_; set once
    CancellationHandler handler_;        // guarded by mutex_
    std::vector<std::shared_ptr<Observer>> observers_;  // guarded by mutex_
    std::atomic<bool> cancelled_{false};
};

}  // namespace foundation
