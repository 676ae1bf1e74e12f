#pragma once
// The host's test fixture: an application delegate with recording
// stand-ins for the parts built elsewhere, private settings (backends,
// reporting address), an in-memory keychain, and the process's exit,
// standard output, alerts and reports captured.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/AppLog.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Platform/Desktop/Alert.h"
#include "TestSupport.h"

namespace orvane::testing {

/// Every call into the stand-ins, in order ("setupAuthenticationSubscriptions",
/// "logout(true)", "refresh local", "check alice@127.0.0.1:1", ...).
class Recorder {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool contains(const std::string& call) const;
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct ShownAlert {
  std::string message;
  std::string informative;
  desktop::Alert::Style style;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Makes the delegate (the storyboard does this before launch).
  AppDelegate& makeDelegate();
  /// Launches with these arguments after the program path; returns the exit
  /// status when the launch ended the process, none otherwise.
  std::optional<int> launch(std::vector<std::string> arguments = {}, std::vector<std::string> opened = {});

  AppDelegate& delegate() { return *delegate_; }
  std::vector<std::string> reportedMessages();


 public:
  /// What the stand-ins record and read.  They share it, so a call that a
  /// task the delegate left running makes after the test has ended finds it
  /// still there.
  struct StandInState {
    Recorder recorder;
    std::atomic<bool> authenticated{false};
    std::atomic<bool> hasContext{true};
    std::atomic<bool> refreshFails{false};
  };

 private:
  std::shared_ptr<StandInState> standIns_ = std::make_shared<StandInState>();

 protected:
  desktop::testing::TemporaryDirectory folder;
  Recorder& recorder = standIns_->recorder;
  LogCapture log;
  std::vector<ShownAlert> alerts;
  std::vector<std::string> output;
  std::atomic<bool>& authenticated = standIns_->authenticated;
  std::atomic<bool>& hasContext = standIns_->hasContext;
  std::atomic<bool>& refreshFails = standIns_->refreshFails;
  std::string productionHost = "orvane.example.com";
  std::string stagingHost = "staging.orvane.example.com";
  std::string localHost = "127.0.0.1:1";

 private:
  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<desktop::testing::ScopedEnvironment> backends_;
  std::unique_ptr<desktop::testing::ScopedEnvironment> reporting_;
  std::mutex reportsMutex_;
  std::vector<std::string> reports_;
};

}  // namespace orvane::testing
