// Update checks: the application's feed (an appcast: an RSS document whose
// items name a version and a download) is fetched on a schedule and its
// newest item compared with the running version.
//
//   desktop::Updater updater(Bundle::version(), &delegate, defaults);
//   updater.start();   // schedules checks while automaticallyChecksForUpdates
//
// The delegate gives the feed's address (none: no checks), sees each check
// being scheduled (and may change the settings then), and is asked before a
// relaunch that would install an update.
//
// This layer only reads the feed: it never downloads or runs what an item
// names. Installing is not supported on this platform: `installUpdate` asks
// the delegate about the relaunch as an installation would, and its
// continuation reports `installationNotSupported` instead of relaunching.
//
// The feed's address must be https with a host, or http to a loopback
// address; the answer is read from a file of at most `maximumFeedBytes`.
//
// THREAD-SAFETY: main thread only, except `checkForUpdatesBlocking`, which
// blocks and may run on any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QTimer;

namespace foundation {
class UserDefaults;
}

namespace desktop {

struct AppcastItem {
    std::string title;
    std::string version;         // the machine-readable version ("1.4.2")
    std::string displayVersion;  // as shown to people, the version without one
    std::string downloadURL;     // never fetched here
    bool operator==(const AppcastItem&) const = default;
};

class Updater;

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // The feed's address; empty: no check.
    virtual std::string feedURLString(Updater& updater) = 0;
    // Before a scheduled check; `delay` is in seconds.
    virtual void updaterWillScheduleUpdateCheck(Updater& updater, double delay) = 0;
    // True: the relaunch waits until the delegate calls `installHandler`.
    virtual bool updaterShouldPostponeRelaunch(Updater& updater, const AppcastItem& item,
                                               std::function<void()> installHandler) = 0;
};

struct UpdateCheckResult {
    enum class Kind { noFeed, upToDate, updateAvailable, failed };
    Kind kind = Kind::noFeed;
    std::optional<AppcastItem> item;  // the newest item, for updateAvailable
    std::string error;                // for failed
};

class Updater {
public:
    static constexpr std::string_view feedURLDefaultsKey = "UpdateFeedURL";
    static constexpr std::size_t maximumFeedBytes = 1 << 20;
    static constexpr const char* installationNotSupported = "Installing updates is not supported on this platform.";

    // `defaults` (may be null) is where a feed address may have been kept.
    Updater(std::string currentVersion, UpdaterDelegate* delegate, std::shared_ptr<foundation::UserDefaults> defaults);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    bool automaticallyChecksForUpdates = true;
    bool automaticallyDownloadsUpdates = false;
    double updateCheckInterval = 86400;  // seconds

    // Removes a feed address kept in the defaults; answers it.
    std::optional<std::string> clearFeedURLFromUserDefaults();

    // Schedules the next check (and every one after it) while automatic
    // checks are on. `reported` sees each result on the main thread.
    void start(std::function<void(const UpdateCheckResult&)> reported = {});
    void stop();
    bool isCheckScheduled() const;

    // One check now: the delegate's address, the feed fetched and read.
    UpdateCheckResult checkForUpdatesBlocking(const std::string& feedURL) const;

    // What an installation would do: ask the delegate about the relaunch,
    // then (at once, or when the delegate continues) report that installing
    // is not supported here.
    void installUpdate(const AppcastItem& item, std::function<void(const std::string& error)> finished);

    // The newest item of an appcast, none when it has no item with a
    // version. Throws std::runtime_error when the document is not XML.
    static std::optional<AppcastItem> newestItem(std::string_view appcast);
    // Dotted numeric versions, compared part by part ("1.10" > "1.9").
    static int compareVersions(std::string_view a, std::string_view b);

private:
    void scheduleNext();
    void runScheduledCheck();

    std::string currentVersion_;
    UpdaterDelegate* delegate_;
    std::shared_ptr<foundation::UserDefaults> defaults_;
    std::unique_ptr<QTimer> timer_;
    std::function<void(const UpdateCheckResult&)> reported_;
    std::shared_ptr<Updater*> alive_;
};

}  // namespace desktop
