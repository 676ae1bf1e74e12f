#include "HostFixture.h"

#include <QCoreApplication>
#include <QEvent>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Common/KeychainManager.h"
#include "Common/OAuthManager.h"
#include "Common/SecretStore.h"
#include "Common/SharedContainerDefaults.h"
#include "Platform/Desktop/ErrorReporter.h"
#include "Platform/Desktop/OpenPanel.h"
#include "Platform/Desktop/Process.h"
#include "Platform/Desktop/StatusItem.h"
#include "Platform/Foundation/MainQueue.h"

namespace orvane::testing {
namespace {

using State = HostTest::StandInState;

class FakeAuthenticator final : public AuthenticatorInterface {
 public:
  explicit FakeAuthenticator(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool isAuthenticated() override {
    state_->recorder.add("isAuthenticated");
    return state_->authenticated;
  }
  void clearContext() override { state_->recorder.add("clearContext"); }
  void updateState(AuthenticationState state) override { state_->recorder.add("updateState " + state.description()); }

 private:
  std::shared_ptr<State> state_;
};

class FakeDeviceManager final : public DeviceRestrictionManagerInterface {
 public:
  explicit FakeDeviceManager(std::shared_ptr<State> state) : state_(std::move(state)), recorder_(state_->recorder) {}
  void checkDevicePermission(const DevicePermissionContext& context) override {
    recorder_.add("check " + context.login + "@" + context.host + " " + rawValue(context.launchMode));
  }
  void reset(bool preserving) override { recorder_.add(std::string("reset(") + (preserving ? "true" : "false") + ")"); }

 private:
  // Declared before recorder_, which refers into it: members are initialized in this order, and
  // the other way round would read state_ before it is set. The same holds for the two classes
  // below.
  std::shared_ptr<State> state_;
  Recorder& recorder_;
};

class FakeMigrator final : public MigratorInterface {
 public:
  explicit FakeMigrator(std::shared_ptr<State> state) : state_(std::move(state)), recorder_(state_->recorder) {}
  void migrateClassicMigrationFileIfNeeded() override { recorder_.add("migrate"); }
  void cleanupLegacyKeychainIfNeeded() override { recorder_.add("cleanupLegacyKeychain"); }

 private:
  std::shared_ptr<State> state_;
  Recorder& recorder_;
};

class FakeFlow final : public AuthenticationFlowInterface {
 public:
  explicit FakeFlow(std::shared_ptr<State> state) : state_(std::move(state)), recorder_(state_->recorder) {}
  void setupAuthenticationSubscriptions() override { recorder_.add("setupAuthenticationSubscriptions"); }
  void presentAuthenticationWindow() override { recorder_.add("presentAuthenticationWindow"); }
  // Answers from the flag a test sets and not from window_, so ensureAuthenticationWindow() does
  // not change it.
  bool hasAuthenticationWindow() override { return state_->hasWindow; }
  void showAuthenticationVC() override { recorder_.add("showAuthenticationVC"); }
  std::optional<DevicePermissionContext> currentDevicePermissionContext(LaunchMode mode) override {
    recorder_.add("currentDevicePermissionContext");
    if (!state_->hasContext) return std::nullopt;
    return DevicePermissionContext{mode, "alice@example.com", "127.0.0.1:1", "alice"};
  }
  void didFinishAuthentication(const VQMEnterprise& enterprise) override {
    recorder_.add("didFinishAuthentication " + enterprise.name);
  }
  std::shared_ptr<desktop::WindowController> ensureAuthenticationWindow() override {
    recorder_.add("ensureAuthenticationWindow");
    if (!window_) window_ = std::make_shared<desktop::WindowController>(std::make_shared<desktop::ViewController>());
    return window_;
  }

 private:
  std::shared_ptr<State> state_;
  Recorder& recorder_;
  std::shared_ptr<desktop::WindowController> window_;
};

}  // namespace

bool Recorder::contains(const std::string& call) const {
  // Searches a copy for the whole text, so a call recorded with arguments matches just when they
  // are given too.
  auto all = calls();
  return std::find(all.begin(), all.end(), call) != all.end();
}

// CTest runs each test in a process of its own, several at once: each
// process gets data folders of its own (inside the test environment's).
static void usePrivateDataFolders() {
  // The initializer of a local static runs once per process. That matters because it changes the
  // variable it reads: a second run would nest a new folder in the first. With XDG_DATA_HOME at
  // /tmp/d and process 42, the folders are /tmp/d/host-tests-42/XDG_DATA_HOME and
  // /tmp/d/host-tests-42/XDG_CONFIG_HOME.
  static const bool done = [] {
    const char* data = std::getenv("XDG_DATA_HOME");
    const std::filesystem::path base =
        (data && *data ? std::filesystem::path(data) : std::filesystem::temp_directory_path()) /
        ("host-tests-" + std::to_string(::getpid()));
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const auto folder = base / name;
      std::filesystem::create_directories(folder);
      ::setenv(name, folder.c_str(), 1);
    }
    return true;
  }();
  (void)done;
}

void HostTest::SetUp() {
  usePrivateDataFolders();
  recorder.clear();
  log.clear();
  alerts.clear();
  output.clear();
  authenticated = false;
  hasContext = true;
  refreshFails = false;
  {
    std::lock_guard lock(reportsMutex_);
    reports_.clear();
  }
  const auto backends = folder.path() / "backends.json";
  std::ofstream(backends) << nlohmann::json{
      {"local", {{"domain", localHost}, {"clientID", "c"}, {"clientSecret", "s"}}},
      {"staging", {{"domain", stagingHost}, {"clientID", "c"}, {"clientSecret", "s"}}},
      {"production", {{"domain", productionHost}, {"clientID", "c"}, {"clientSecret", "s"}}},
  }.dump();
  backends_ = std::make_unique<desktop::testing::ScopedEnvironment>("ORVANE_BACKENDS_FILE", backends.string());
  const auto reporting = folder.path() / "error-reporting.json";
  std::ofstream(reporting) << R"({"address": "https://reports.example.com/api/1/store"})";
  reporting_ = std::make_unique<desktop::testing::ScopedEnvironment>("ORVANE_ERROR_REPORTING_FILE", reporting.string());

  KeychainManager::shared().setStore(std::make_shared<InMemorySecretStore>());
  OAuthManager::shared().setCredential(std::nullopt);
  auto& shared = sharedContainerDefaults();
  // The data folders belong to the process, not to one test, so values left by an earlier test in
  // the same process are removed.
  for (const char* key : {defaultsDomainKey, defaultsAccountKey, defaultsCurrentUserKey, defaultsPasswordKey,
                          defaultsShouldClearAuthenticationOnNextNormalLaunchKey}) {
    shared.defaults().remove(key);
  }
  standardUserDefaults().remove(defaultsInitialDomainKey);

  desktop::Application::shared()->resetForTesting();
  desktop::Application::shared()->setArgumentsForTesting({"orvane"});
  desktop::Application::shared()->setBundleIdentifier("com.halvendor.orvane.macos");
  desktop::Application::shared()->setTerminationHandlerForTesting([this] { recorder.add("terminated"); });
  desktop::StatusBar::system().setTrayAvailableForTesting(false);
  desktop::ProcessInfo::setOperatingSystemVersionForTesting(std::nullopt);
  // Throwing takes the place of ending the process: control leaves the code that asked to exit,
  // and launch() turns the exception into a status.
  desktop::Process::setExitHandler([](int status) { throw desktop::ExitRequested{status}; });
  desktop::Process::setStandardOutputSink([this](std::string_view line) { output.emplace_back(line); });
  desktop::Alert::setPresenterForTesting([this](const desktop::Alert& alert, desktop::Window*) {
    alerts.push_back({alert.messageText, alert.informativeText, alert.alertStyle});
    return desktop::Alert::firstButtonReturn;
  });
  desktop::ErrorReporter::resetForTesting();
  desktop::ErrorReporter::setTransportForTesting([this](const std::string&, const std::string& body) {
    // Reports may arrive on another thread than the one reading them, hence the lock here and in
    // the readers.
    std::lock_guard lock(reportsMutex_);
    reports_.push_back(body);
  });
  std::filesystem::create_directories(folder.path() / "Files");
  fileProviderSystem = std::make_shared<FakeSystem>(folder.path() / "Files");
  fileprovider::Manager::installSystemConnection(fileProviderSystem);
  workspace = std::make_shared<desktop::RecordingWorkspaceBackend>();
  previousWorkspace_ = desktop::Workspace::shared().setBackend(workspace);
}

void HostTest::offMain(const std::function<void()>& body) {
  // Written by the thread and read after join(), which orders the two, so it needs no lock.
  std::exception_ptr error;
  std::atomic<bool> done{false};
  std::thread thread([&] {
    try {
      body();
    } catch (...) {
      error = std::current_exception();
    }
    // Reached after a throw as well, since the catch above keeps the exception; otherwise the wait
    // below would run to its limit.
    done = true;
  });
  // Waiting here instead of joining at once lets work that body posts to the main queue run; body
  // could otherwise wait for it forever. After 60 seconds the wait gives up, but join() still
  // waits for the thread to end.
  const bool finished = desktop::testing::runUntil([&] { return done.load(); }, std::chrono::seconds(60));
  thread.join();
  EXPECT_TRUE(finished);
  if (error) std::rethrow_exception(error);
}

void HostTest::launchDomain(const std::string& host) {
  offMain([&] { delegate().handle().launchFileProviderExtension(host); });
}

void HostTest::TearDown() {
  // Destroyed while the connection, workspace and handlers it may use are still in place.
  delegate_.reset();
  fileprovider::Manager::installSystemConnection(nullptr);
  if (previousWorkspace_) desktop::Workspace::shared().setBackend(previousWorkspace_);
  previousWorkspace_.reset();
  // Qt deletes objects passed to deleteLater() when their event is delivered; no event loop is
  // sure to do that here, so the events are sent by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  reporting_.reset();
  backends_.reset();
  foundation::MainQueue::drain();
  desktop::Application::shared()->resetForTesting();
  desktop::StatusBar::system().setTrayAvailableForTesting(std::nullopt);
  desktop::Process::setExitHandler({});
  // This sink, the alert presenter and the report transport capture this, so they are replaced
  // before the fixture goes away.
  desktop::Process::setStandardOutputSink({});
  desktop::Alert::setPresenterForTesting({});
  desktop::ErrorReporter::resetForTesting();
  desktop::ErrorReporter::setTransportForTesting({});
  desktop::ProcessInfo::setOperatingSystemVersionForTesting(std::nullopt);
  KeychainManager::shared().setStore(nullptr);
}

AppDelegate& HostTest::makeDelegate(std::shared_ptr<AuthenticationFlowInterface> flow) {
  AppDelegate::Collaborators collaborators{
      std::make_shared<FakeAuthenticator>(standIns_),
      std::make_shared<FakeDeviceManager>(standIns_),
      std::make_shared<FakeMigrator>(standIns_),
      flow ? flow : std::make_shared<FakeFlow>(standIns_),
      [state = standIns_](const OrvaneBackend& backend) {
        // Recorded before the failure, so a refused refresh still shows as, for example, refresh
        // local.
        state->recorder.add(std::string("refresh ") + backend.settingsKey());
        if (state->refreshFails) throw std::runtime_error("refresh refused");
      },
  };
  delegate_ = std::make_unique<AppDelegate>(std::move(collaborators));
  desktop::Application::shared()->setDelegate(delegate_.get());
  return *delegate_;
}

std::optional<int> HostTest::launch(std::vector<std::string> arguments, std::vector<std::string> opened) {
  // A delegate made earlier with a flow of its own is kept.
  if (!delegate_) makeDelegate();
  arguments.insert(arguments.begin(), "orvane");
  desktop::Application::shared()->setArgumentsForTesting(arguments);
  try {
    desktop::Application::shared()->finishLaunching(std::move(opened));
  } catch (const desktop::ExitRequested& exit) {
    // An exit with status 0 returns 0, which differs from none, the result of a launch that simply
    // returns.
    return exit.status;
  }
  return std::nullopt;
}

std::vector<nlohmann::json> HostTest::reportedEvents() {
  // Flushed before the lock is taken: the transport needs the same mutex to store a report, so
  // holding it here could stall the flush.
  EXPECT_TRUE(desktop::ErrorReporter::flush(std::chrono::seconds(10)));
  std::lock_guard lock(reportsMutex_);
  std::vector<nlohmann::json> events;
  for (const auto& body : reports_) events.push_back(nlohmann::json::parse(body));
  return events;
}

std::vector<std::string> HostTest::reportedMessages() {
  EXPECT_TRUE(desktop::ErrorReporter::flush(std::chrono::seconds(10)));
  std::lock_guard lock(reportsMutex_);
  std::vector<std::string> messages;
  for (const auto& body : reports_) {
    // A body with message m and tag action a gives m action=a; without that tag the text ends
    // after the equals sign. A body lacking message or tags throws.
    auto json = nlohmann::json::parse(body);
    messages.push_back(json["message"].get<std::string>() + " action=" + json["tags"].value("action", ""));
  }
  return messages;
}

}  // namespace orvane::testing
