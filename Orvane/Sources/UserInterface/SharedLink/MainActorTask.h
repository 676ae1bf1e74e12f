#pragma once
// A task that works for a window: its body runs on a thread of its own
// (where it may block on the service), steps that touch the window run on
// the main thread through `onMain`, and the window's controller is kept
// alive until the body ends. The controller is held on the main thread
// only, so it is never destroyed on the task's thread.
//
// THREAD-SAFETY: `start` on the main thread; `onMain` from the body only.

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>

#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"

namespace orvane {

class MainActorTask {
 public:
  /// Runs `body(owner)` on a task; `owner` stays alive until it ends.
  template <typename Owner>
  static foundation::Task start(const std::shared_ptr<Owner>& owner, std::function<void(Owner&)> body) {
    const uint64_t token = keep(owner);
    Owner* raw = owner.get();
    return foundation::Task([token, raw, body = std::move(body)] {
      try {
        body(*raw);
      } catch (...) {
      }
      foundation::MainQueue::post([token] { release(token); });
    });
  }

  /// Runs `step` on the main thread and waits for it; rethrows what it threw.
  static void onMain(const std::function<void()>& step) {
    std::promise<void> done;
    foundation::MainQueue::post([&] {
      try {
        step();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    done.get_future().get();
  }

 private:
  static std::map<uint64_t, std::shared_ptr<void>>& kept() {
    static std::map<uint64_t, std::shared_ptr<void>> owners;
    return owners;
  }
  static uint64_t keep(std::shared_ptr<void> owner) {
    static uint64_t next = 0;
    kept().emplace(++next, std::move(owner));
    return next;
  }
  static void release(uint64_t token) { kept().erase(token); }
};

}  // namespace orvane
