// The working-set signal: its cadence on a manual clock, starting twice,
// stopping (also during a signal), a failing signal and a released manager.
#include <gtest/gtest.h>

#include "Common/AppLog.h"
#include "FakeSystem.h"
#include "Orvane/Sources/SignalScheduler.h"
#include "TestSupport.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Runs the scheduler against a fake system and a manual clock, so its 20 s pauses pass only when a
// test advances the clock. The usual cycle is to start, wait until the loop sleeps, advance by one
// interval and wait until the fake has counted the signal. System, clock, manager and captured log
// are shared by the fixture's helpers and the test bodies. SetUp installs the fake as the system
// connection and TearDown takes it out again, so none stays installed for the next test.
class SignalSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { fileprovider::Manager::installSystemConnection(system); }
  void TearDown() override { fileprovider::Manager::installSystemConnection(nullptr); }

  // Moves the clock on by one pause once the loop sleeps in it, and waits
  // until the signal it makes has been asked for.
  void nextPause(size_t signalsBefore) {
    // An advance made before the loop sleeps would not count towards its pause. A failed ASSERT
    // leaves this helper only, not the test that called it.
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(SignalScheduler::interval);
    ASSERT_TRUE(desktop::testing::runUntil([&] { return system->count("signal") > signalsBefore; }));
  }
  std::vector<std::string> schedulerLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : log.entries()) {
      // Other components log too; the category keeps their lines out of the exact comparisons.
      if (entry.category == "SignalScheduler") lines.push_back(entry.message);
    }
    return lines;
  }

  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  std::shared_ptr<foundation::ManualClock> clock = std::make_shared<foundation::ManualClock>();
  // Declared after the system because its initialiser uses it, and members are initialised in
  // order of declaration.
  std::shared_ptr<fileprovider::Manager> manager =
      std::make_shared<fileprovider::Manager>(fileprovider::Domain("127.0.0.1:1", "Orvane"), system);
  LogCapture log;
};

TEST_F(SignalSchedulerTest, SignalsTheWorkingSetAfterEachPauseUntilStopped) {
  auto scheduler = SignalScheduler::make(manager, clock);
  scheduler->stop();  // stopped: returns at once, says nothing
  EXPECT_TRUE(schedulerLines().empty());
  scheduler->startWorkingSet();
  EXPECT_EQ(system->count("signal"), 0u);  // the first signal comes after a pause
  nextPause(0);
  nextPause(1);
  EXPECT_EQ(system->calls(), (std::vector<std::string>{"signal 127.0.0.1:1 NSFileProviderWorkingSetContainerItemIdentifier",
                                                       "signal 127.0.0.1:1 NSFileProviderWorkingSetContainerItemIdentifier"}));
  scheduler->stop();
  EXPECT_FALSE(scheduler->hasTask());
  // A loop still sleeping would be due by now, so a count that stays at 2 shows that none was
  // left.
  clock->advance(10 * SignalScheduler::interval);
  EXPECT_EQ(system->count("signal"), 2u);
  EXPECT_EQ(schedulerLines(), (std::vector<std::string>{"startWorkingSet: interval=20s", "tick: signal workingSet",
                                                        "tick: signal workingSet", "stop"}));
}

TEST_F(SignalSchedulerTest, StartingTwiceLeavesOneLoop) {
  auto scheduler = SignalScheduler::make(manager, clock);
  scheduler->startWorkingSet();
  ASSERT_TRUE(clock->waitForSleepers(1));
  scheduler->startWorkingSet();
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(SignalScheduler::interval);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return system->count("signal") == 1; }));
  // Back in its pause, the loop has finished its round; a second loop would have been due at the
  // same advance.
  ASSERT_TRUE(clock->waitForSleepers(1));
  EXPECT_EQ(system->count("signal"), 1u);
  scheduler->stop();
  const auto lines = schedulerLines();
  // The "stop" between the two starts shows that the second start ends the first loop before it
  // begins its own.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"startWorkingSet: interval=20s", "stop", "startWorkingSet: interval=20s"}));
}

TEST_F(SignalSchedulerTest, AFailingSignalIsLoggedAndTheNextFollowsAPauseLater) {
  // A failing call is still counted, which nextPause() relies on.
  system->fail("signal");
  auto scheduler = SignalScheduler::make(manager, clock);
  scheduler->startWorkingSet();
  nextPause(0);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return log.contains("signalEnumerator failed: signal failed on purpose"); }));
  nextPause(1);
  scheduler->stop();
}

TEST_F(SignalSchedulerTest, ALoopWhoseManagerIsReleasedEndsAfterItsPauseWithoutSignal) {
  auto scheduler = SignalScheduler::make(manager, clock);
  scheduler->startWorkingSet();
  ASSERT_TRUE(clock->waitForSleepers(1));
  // Drops the fixture's reference while the loop sleeps; the scheduler must not keep the manager
  // alive for its loop.
  manager.reset();
  clock->advance(SignalScheduler::interval);
  // The loop ends by itself; its task is still held until stop().
  ASSERT_TRUE(desktop::testing::runUntil([&] { return clock->earliestDeadline() == std::nullopt; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(system->count("signal"), 0u);
  EXPECT_TRUE(scheduler->hasTask());
  scheduler->stop();
  for (const auto& entry : log.entries()) EXPECT_NE(entry.level, LogLevel::error) << entry.message;
}

TEST_F(SignalSchedulerTest, StopDuringASignalWaitsForItAndNoneFollows) {
  system->holdSignals(true);
  auto scheduler = SignalScheduler::make(manager, clock);
  scheduler->startWorkingSet();
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(SignalScheduler::interval);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return system->waiting() == 1; }));
  std::atomic<bool> stopped{false};
  // stop() blocks while the signal is held, and only this thread lets the signal go: called here
  // directly, it would never return.
  std::thread stopper([&] {
    scheduler->stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped);  // the signal in progress is answered first
  system->holdSignals(false);
  stopper.join();
  EXPECT_TRUE(stopped);
  clock->advance(10 * SignalScheduler::interval);
  EXPECT_EQ(system->count("signal"), 1u);
}

}  // namespace
}  // namespace orvane::testing
