/*
 * Implements a progress tree in which counts and finished work travel up and cancellation travels
 * down. A count change first hands a finished child's units to its parent, repeating upward for as
 * long as parents finish too, and then notifies observers from the changed node to the root. Each
 * node copies what it needs under its own mutex and calls handlers, observers and other nodes
 * after unlocking. Because the mutexes are not recursive, the private reporting methods must be
 * called with none held.
 */
#include "Platform/Foundation/Progress.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace foundation {

CancellationHandler::CancellationHandler(std::function<void()> body) {
    // An empty function leaves state_ null, so the handler tests false and calling it does
    // nothing.
    if (body) {
        state_ = std::make_shared<State>();
        state_->body = std::move(body);
    }
}

void CancellationHandler::operator()() const {
    // The flag is set before the body runs, so a nested or simultaneous call returns at once
    // without waiting, and a body that throws still counts as run.
    if (!state_ || state_->ran.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    state_->body();
}

bool CancellationHandler::hasRun() const {
    return state_ && state_->ran.load(std::memory_order_acquire);
}

std::shared_ptr<Progress> Progress::create(std::int64_t totalUnitCount) {
    return std::make_shared<Progress>(Token{}, totalUnitCount);
}

Progress::Progress(Token, std::int64_t totalUnitCount) : total_(totalUnitCount) {}

std::int64_t Progress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void Progress::setTotalUnitCount(std::int64_t count) { setCount(&Progress::total_, count); }

std::int64_t Progress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t count) { setCount(&Progress::completed_, count); }

void Progress::setCount(std::int64_t Progress::*field, std::int64_t count) {
    {
        std::lock_guard lock(mutex_);
        this->*field = count;
    }
    // Reporting comes first so that the parent's counts already include a finished child when the
    // observers read the fraction.
    reportIfFinished();
    notifyChanged();
}

double Progress::fractionCompleted() const {
    std::int64_t total = 0;
    std::int64_t completed = 0;
    std::vector<Child> children;
    {
        // Counts and children are copied under one lock, so a child finishing meanwhile is counted
        // either as pending or as completed, not as both.
        std::lock_guard lock(mutex_);
        total = total_;
        completed = completed_;
        children = children_;
    }
    if (total <= 0) {
        return 0.0;
    }
    double units = static_cast<double>(completed);
    for (const auto& child : children) {
        // With total 10, completed 4 and a half-finished child worth 4 units, this gives 4 + 4 *
        // 0.5 = 6, so the fraction is 0.6.
        units += static_cast<double>(child.pendingUnitCount) * child.progress->fractionCompleted();
    }
    // The counts are not range-checked when set, so completed may lie below zero or above the
    // total.
    return std::clamp(units / static_cast<double>(total), 0.0, 1.0);
}

bool Progress::isFinished() const {
    std::lock_guard lock(mutex_);
    return total_ > 0 && completed_ >= total_;
}

void Progress::addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount) {
    if (!child || child.get() == this) {
        throw std::invalid_argument("Progress::addChild: a progress cannot be its own child");
    }
    // The child must not be an ancestor of this progress.
    for (auto ancestor = shared_from_this(); ancestor;) {
        std::shared_ptr<Progress> next;
        {
            // Locks one ancestor at a time; the strong reference in next keeps the following one
            // alive between steps.
            std::lock_guard lock(ancestor->mutex_);
            next = ancestor->parent_.lock();
        }
        if (next == child) {
            throw std::invalid_argument("Progress::addChild: the child is an ancestor");
        }
        ancestor = std::move(next);
    }
    bool childFinished = false;
    {
        // Parent and child together, so that a child finishing meanwhile is
        // either seen finished here or reports to this progress afterwards.
        std::scoped_lock lock(mutex_, child->mutex_);
        if (child->hasParent_) {
            throw std::invalid_argument("Progress::addChild: the child already has a parent");
        }
        // Stays true even after the parent is destroyed, so a child can be attached only once in
        // its life.
        child->hasParent_ = true;
        child->parent_ = weak_from_this();
        childFinished = child->total_ > 0 && child->completed_ >= child->total_;
        if (childFinished) {
            // Its units are added right here, so a later count change in the child must not report
            // them again.
            child->reportedToParent_ = true;
            completed_ += pendingUnitCount;
        } else {
            children_.push_back(Child{child, pendingUnitCount});
        }
    }
    if (childFinished) {
        reportIfFinished();
    }
    notifyChanged();
    // Tested after the child is in the list: a concurrent cancel() either finds the child there or
    // has already set the flag seen here.
    if (isCancelled()) {
        child->cancel();
    }
}

void Progress::cancel() {
    // The flag is set before the handler and children are read under the lock;
    // setCancellationHandler() and addChild() rely on that order to miss no cancellation.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    CancellationHandler handler;
    std::vector<Child> children;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
        children = children_;
    }
    // A handler that throws must not keep the cancellation from the
    // children: they are cancelled anyway, then the first exception goes on.
    std::exception_ptr failure;
    try {
        handler();
    } catch (...) {
        failure = std::current_exception();
    }
    for (const auto& child : children) {
        try {
            child.progress->cancel();
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

CancellationHandler Progress::cancellationHandler() const {
    std::lock_guard lock(mutex_);
    return handler_;
}

void Progress::setCancellationHandler(CancellationHandler handler) {
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        handler_ = handler;
        // Read under the same lock that stores the handler. If cancel() also picks it up, the
        // handler's own flag still limits it to one run.
        cancelled = isCancelled();
    }
    if (cancelled) {
        handler();
    }
}

Subscription Progress::observeFractionCompleted(std::function<void(double)> observer) {
    auto entry = std::make_shared<Observer>(std::move(observer));
    {
        std::lock_guard lock(mutex_);
        observers_.push_back(entry);
    }
    return Subscription([weakSelf = weak_from_this(), entry] {
        // Clearing the flag also stops a notifyChanged() that has already copied the observer list
        // but not yet reached this entry.
        entry->active.store(false, std::memory_order_release);
        if (auto self = weakSelf.lock()) {
            std::lock_guard lock(self->mutex_);
            std::erase(self->observers_, entry);
        }
    });
}

void Progress::notifyChanged() {
    for (auto progress = shared_from_this(); progress;) {
        std::vector<std::shared_ptr<Observer>> observers;
        std::shared_ptr<Progress> parent;
        {
            std::lock_guard lock(progress->mutex_);
            observers = progress->observers_;
            parent = progress->parent_.lock();
        }
        // The fraction is computed only where someone observes, as it visits the whole subtree of
        // running children.
        if (!observers.empty()) {
            const double fraction = progress->fractionCompleted();
            for (const auto& observer : observers) {
                if (observer->active.load(std::memory_order_acquire)) {
                    observer->call(fraction);
                }
            }
        }
        progress = std::move(parent);
    }
}

void Progress::reportIfFinished() {
    std::shared_ptr<Progress> parent;
    {
        std::lock_guard lock(mutex_);
        // Test and flag share one lock, so two threads reaching the total together report once.
        // Lowering the count later does not take the units back from the parent.
        if (reportedToParent_ || !hasParent_ || total_ <= 0 || completed_ < total_) {
            return;
        }
        reportedToParent_ = true;
        parent = parent_.lock();
    }
    if (parent) {
        parent->childDidFinish(this);
    }
}

void Progress::childDidFinish(const Progress* child) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(children_.begin(), children_.end(),
                               [child](const Child& c) { return c.progress.get() == child; });
        if (it == children_.end()) {
            return;
        }
        // Units move from pending to completed in one locked step, leaving the fraction unchanged:
        // a finished child worth 3 units counted as 3 * 1.0 before and as 3 completed now.
        completed_ += it->pendingUnitCount;
        children_.erase(it);
    }
    // These units may finish this progress as well, which passes the report one level up.
    // Observers are told later by the notifyChanged() of the call that started the change.
    reportIfFinished();
}

}  // namespace foundation
