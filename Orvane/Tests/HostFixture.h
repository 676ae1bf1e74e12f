#pragma once
// The host's test fixture: an application delegate with recording
// stand-ins for the parts built elsewhere, private settings (backends,
// reporting address), an in-memory keychain, and the process's exit,
// standard output, alerts and reports captured.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Common/AppLog.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "FakeSystem.h"
#include "Platform/Desktop/Alert.h"
#include "Platform/Desktop/Workspace.h"
#include "TestSupport.h"

namespace orvane::testing {

/// Every call into the stand-ins, in order ("setupAuthenticationSubscriptions",
/// "reset(false)", "refresh local", "check alice@127.0.0.1:1", ...).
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

  /// Makes the delegate (the storyboard does this before launch), with
  /// `flow` instead of the recording stand-in when given.
  AppDelegate& makeDelegate(std::shared_ptr<AuthenticationFlowInterface> flow = nullptr);
  /// Launches with these arguments after the program path; returns the exit
  /// status when the launch ended the process, none otherwise.
  std::optional<int> launch(std::vector<std::string> arguments = {}, std::vector<std::string> opened = {});

  AppDelegate& delegate() { return *delegate_; }
  std::vector<std::string> reportedMessages();
  /// The reports sent so far, as the service receives them.
  std::vector<nlohmann::json> reportedEvents();

  /// Runs `body` on a thread of its own while the main queue is drained
  /// here, as a task of the host would; rethrows what it threw.
  void offMain(const std::function<void()>& body);
  /// Launches the domain for `host` through the delegate's handle.
  void launchDomain(const std::string& host);


 public:
  /// What the stand-ins record and read.  They share it, so a call that a
  /// task the delegate left running makes after the test has ended finds it
  /// still there.
  struct StandInState {
    Recorder recorder;
    std::atomic<bool> authenticated{false};
    std::atomic<bool> hasContext{true};
    std::atomic<bool> refreshFails{false};
    std::atomic<bool> hasWindow{false};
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
  std::atomic<bool>& hasWindow = standIns_->hasWindow;
  std::string productionHost = "orvane.example.com";
  std::string stagingHost = "staging.orvane.example.com";
  std::string localHost = "127.0.0.1:1";
  /// The file-provider system the host's managers talk to; its root is the
  /// domain's folder.
  std::shared_ptr<FakeSystem> fileProviderSystem;
  std::shared_ptr<desktop::RecordingWorkspaceBackend> workspace;

 private:
  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<desktop::testing::ScopedEnvironment> backends_;
  std::unique_ptr<desktop::testing::ScopedEnvironment> reporting_;
  std::shared_ptr<desktop::WorkspaceBackend> previousWorkspace_;
  std::mutex reportsMutex_;
  std::vector<std::string> reports_;
};

}  // namespace orvane::testing
