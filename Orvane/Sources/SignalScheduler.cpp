#include "Orvane/Sources/SignalScheduler.h"

#include "Platform/FileProvider/Framework/ItemIdentifier.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/ProcessActivity.h"

namespace orvane {
namespace {

bool isCancellation(const foundation::Error& error) {
  return (error.domain() == foundation::NSCocoaErrorDomain && error.code() == foundation::NSUserCancelledError) ||
         error.domain() == foundation::CancellationErrorDomain;
}

}  // namespace

std::shared_ptr<SignalScheduler> SignalScheduler::make(const std::shared_ptr<fileprovider::Manager>& manager,
                                                       std::shared_ptr<foundation::Clock> clock) {
  return std::make_shared<SignalScheduler>(manager, std::move(clock));
}

SignalScheduler::SignalScheduler(std::weak_ptr<fileprovider::Manager> manager, std::shared_ptr<foundation::Clock> clock)
    : manager_(std::move(manager)), clock_(clock ? std::move(clock) : foundation::Clock::shared()) {}

bool SignalScheduler::hasTask() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(task_);
}

void SignalScheduler::startWorkingSet() {
  std::lock_guard operations(operations_);
  // What stop() does, without taking the operations lock again.
  foundation::Task previous;
  {
    std::lock_guard lock(mutex_);
    previous = task_;
  }
  if (previous) {
    previous.cancel();
    previous.wait();
    {
      std::lock_guard lock(mutex_);
      task_ = foundation::Task();
    }
    logger_.info("stop");
  }
  std::weak_ptr<SignalScheduler> weak = weak_from_this();
  foundation::Task task([weak] {
    auto activity = foundation::ProcessActivity::begin(foundation::ProcessActivity::userInitiated,
                                                       "Orvane workingSet signal");
    if (auto self = weak.lock()) self->loop();
    activity.end();
  });
  {
    std::lock_guard lock(mutex_);
    task_ = task;
  }
  logger_.info("startWorkingSet: interval=" + std::to_string(interval.count()) + "s");
}

void SignalScheduler::stop() {
  std::lock_guard operations(operations_);
  foundation::Task running;
  {
    std::lock_guard lock(mutex_);
    running = task_;
  }
  if (!running) return;
  running.cancel();
  running.wait();
  {
    std::lock_guard lock(mutex_);
    task_ = foundation::Task();
  }
  logger_.info("stop");
}

void SignalScheduler::loop() {
  if (foundation::Task::isCancelled()) return;
  for (;;) {
    try {
      foundation::Task::sleep(interval, *clock_);
    } catch (const foundation::CancellationError&) {
      return;
    }
    {
      auto manager = manager_.lock();
      if (!manager) return;
      logger_.debug("tick: signal workingSet");
      try {
        manager->signalEnumerator(fileprovider::ItemIdentifier::workingSet());
      } catch (const foundation::CancellationError&) {
        return;
      } catch (const foundation::Error& error) {
        if (isCancellation(error)) return;
        logger_.error("signalEnumerator failed: " + error.localizedDescription());
      } catch (const foundation::LocalizedError& error) {
        logger_.error("signalEnumerator failed: " + error.localizedDescription());
      } catch (const std::exception& error) {
        logger_.error(std::string("signalEnumerator failed: ") + error.what());
      }
    }
    if (foundation::Task::isCancelled()) return;
  }
}

}  // namespace orvane
