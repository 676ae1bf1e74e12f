#pragma once
// The working-set signal: while a domain is registered, the host tells the
// file-provider system every 20 seconds that the working set may have
// changed, so that the system asks the extension for its changes.
//
// One scheduler exists per registered domain (the domain launch makes and
// starts it; the launch, the termination and quitting stop it). Its loop
// pauses 20 s, signals the working-set enumerator through the manager, and
// pauses again once the signal has been answered: signals are 20 s plus one
// signal's duration apart. The manager is held weakly: once the host lets go
// of it, the loop ends after its pause. The loop runs inside a user-initiated
// process activity (a sleep inhibitor where logind runs).
//
// Failures: a signal error other than cancellation is logged as
// "signalEnumerator failed: <description>" and the loop goes on; nothing
// leaves the scheduler.
//
// THREAD-SAFETY (an actor):
//  1. `startWorkingSet()` and `stop()` may be called from any thread; they
//     run one at a time and block (call them off the main thread).
//  2. `stop()` returns once the loop task has ended: a signal in progress is
//     answered first, and none follows.
//  3. The pause is a cancellable sleep on the clock given at creation (a
//     manual clock in tests).

#include <memory>
#include <mutex>

#include "Common/AppLog.h"
#include "Platform/FileProvider/Framework/Manager.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Task.h"

namespace orvane {

class SignalScheduler final : public std::enable_shared_from_this<SignalScheduler> {
 public:
  static constexpr std::chrono::seconds interval{20};

  static std::shared_ptr<SignalScheduler> make(const std::shared_ptr<fileprovider::Manager>& manager,
                                               std::shared_ptr<foundation::Clock> clock = foundation::Clock::shared());

  /// Stops a running loop and starts a new one; logs "startWorkingSet: interval=20s".
  void startWorkingSet();
  /// Ends the loop and waits for its end; logs "stop" when there was one.
  void stop();
  /// Whether a loop task is held (it may have ended by itself).
  bool hasTask() const;

  SignalScheduler(std::weak_ptr<fileprovider::Manager> manager, std::shared_ptr<foundation::Clock> clock);

 private:
  void loop();

  const std::weak_ptr<fileprovider::Manager> manager_;
  const std::shared_ptr<foundation::Clock> clock_;
  const AppLog logger_{"SignalScheduler"};
  std::mutex operations_;  // held by startWorkingSet() and stop() for their whole run
  mutable std::mutex mutex_;
  foundation::Task task_;  // guarded by mutex_
};

}  // namespace orvane
