// The application object: the event loop, the application's delegate, the
// launch with the URLs and documents it was opened with, termination with a
// "later" answer, the activation policy, the running applications and the
// standard about panel.
//
// LAUNCH.  `run(opened)` enters the event loop and, on its first turn,
// calls the delegate's `applicationWillFinishLaunching`, then
// `applicationOpenURLs` with the URLs and documents the process was started
// with (when there are any), then `applicationDidFinishLaunching`; so an
// item that started the process reaches the delegate before launch
// completes.  Items that arrive later (`open`, for instance from a second
// start of the program) go to `applicationOpenURLs` at once, or are kept
// until launch completes when they arrive earlier.  Documents are passed as
// "file://" URLs.
//
// TERMINATION.  `terminate()` (the Quit command, SIGTERM, SIGINT) asks the
// delegate's `applicationShouldTerminate`: `terminateNow` terminates,
// `terminateCancel` keeps running, `terminateLater` waits for
// `replyToApplicationShouldTerminate(true or false)`, which may come from
// any later turn of the loop.  Further requests while one waits are
// ignored.  Terminating calls `applicationWillTerminate` and ends the loop;
// `run` returns 0.
//
// The main queue (foundation::MainQueue) is drained by the event loop while
// the application object lives.  Closing the last window does not end the
// application: a tray application lives in its status item.
//
// THREAD-SAFETY: main thread only, but `terminate` may be reached from a
// signal (it is then queued to the loop).
#pragma once

#include <QIcon>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QApplication;
class QDialog;
class QSocketNotifier;
class QWidget;

namespace desktop {

enum class TerminateReply { terminateCancel, terminateNow, terminateLater };

// regular: a normal application (windows, an entry among running
// applications); accessory: no main window presence, only its status item
// and the windows it opens.  Linux desktops show the two alike; the policy
// is kept so the application can ask for it.
enum class ActivationPolicy { regular, accessory, prohibited };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationWillFinishLaunching() {}
    virtual void applicationDidFinishLaunching() {}
    virtual void applicationOpenURLs(const std::vector<std::string>& urls) { (void)urls; }
    virtual TerminateReply applicationShouldTerminate() { return TerminateReply::terminateNow; }
    virtual void applicationWillTerminate() {}
    virtual bool applicationSupportsSecureRestorableState() { return true; }
};

struct RunningApplication {
    std::string localizedName;
    std::string bundleIdentifier;
    // Brings the application to the front.
    std::function<void(bool ignoringOtherApps)> activate;
};

struct AboutPanelOptions {
    std::string applicationName;
    std::string applicationVersion;  // the short version, "0.1.0"
    std::string version;             // the build, "1"
    std::string credits;             // shown in bold, small
    std::string copyright;
    std::optional<QIcon> applicationIcon;
};

class Application {
public:
    // Makes the QApplication unless one exists.  One per process.
    Application(int& argc, char** argv);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    static Application* shared();

    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
    ApplicationDelegate* delegate() const { return delegate_; }

    // The program's arguments, its path first.
    const std::vector<std::string>& arguments() const { return arguments_; }
    void setArgumentsForTesting(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    void setBundleIdentifier(std::string identifier) { bundleIdentifier_ = std::move(identifier); }
    std::string localizedName() const;

    int run(std::vector<std::string> openedAtLaunch = {});
    // The launch steps of `run` without entering the loop (tests).
    void finishLaunching(std::vector<std::string> openedAtLaunch = {});
    bool isLaunched() const { return launched_; }

    void open(std::vector<std::string> urls);

    void terminate();
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool isWaitingForTerminationReply() const { return waitingForReply_; }
    bool hasTerminated() const { return terminated_; }
    // Runs instead of ending the loop when the application terminates (tests).
    void setTerminationHandlerForTesting(std::function<void()> handler) { terminationHandler_ = std::move(handler); }
    // Back to a fresh, not launched application (tests).
    void resetForTesting();

    // SIGTERM and SIGINT ask for termination as the Quit command does.
    void handleTerminationSignals();

    ActivationPolicy activationPolicy() const { return activationPolicy_; }
    void setActivationPolicy(ActivationPolicy policy) { activationPolicy_ = policy; }
    void activate(bool ignoringOtherApps);
    int activationCount() const { return activationCount_; }

    // The applications of the session this process can see: itself.
    std::vector<RunningApplication> runningApplications();
    void setRunningApplicationsForTesting(std::optional<std::vector<RunningApplication>> applications) {
        runningForTesting_ = std::move(applications);
    }

    void orderFrontStandardAboutPanel(const AboutPanelOptions& options);
    // Null until the panel was first shown.
    QWidget* aboutPanel() const;

private:
    void finishTermination();

    std::unique_ptr<QApplication> ownedApplication_;
    ApplicationDelegate* delegate_ = nullptr;
    std::vector<std::string> arguments_;
    std::string bundleIdentifier_;
    bool launched_ = false;
    std::vector<std::string> pendingOpen_;
    bool waitingForReply_ = false;
    bool terminated_ = false;
    std::function<void()> terminationHandler_;
    ActivationPolicy activationPolicy_ = ActivationPolicy::regular;
    int activationCount_ = 0;
    std::optional<std::vector<RunningApplication>> runningForTesting_;
    QDialog* aboutPanel_ = nullptr;  // owned
    QSocketNotifier* signalNotifier_ = nullptr;
};

}  // namespace desktop
