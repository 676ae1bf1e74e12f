#pragma once
// The host's test fixture: an application delegate with recording
// stand-ins for the parts built elsewhere, private settings (backends,
// reporting address), an in-memory keychain, and the process's exit,
// standard output, alerts and reports captured.

#include <gtest/gtest.h>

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

  desktop::testing::TemporaryDirectory folder;
  Recorder recorder;
  LogCapture log;
  std::vector<ShownAlert> alerts;
  std::vector<std::string> output;
  bool authenticated = false;
  bool hasContext = true;
  bool refreshFails = false;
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
