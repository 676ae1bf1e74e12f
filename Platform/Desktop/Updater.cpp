/*
 * Reads an appcast feed, finds its newest item and tells whether it is newer than the running
 * version. start() leads to scheduleNext(), whose one-shot timer calls runScheduledCheck(); that
 * runs the blocking check in a Task, posts the result to the main queue, reports it and schedules
 * the next round. The blocking check can also be called directly and turns the standard exceptions
 * of its download and parsing into a failed result. Installing is limited to asking the delegate
 * about the relaunch and reporting that it is not supported.
 */
#include "Platform/Desktop/Updater.h"

#include <QTimer>
#include <QXmlStreamReader>

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/URLRequest.h"
#include "Platform/Foundation/URLSession.h"
#include "Platform/Foundation/UserDefaults.h"

namespace desktop {
namespace {

// Works on the text alone, without a name lookup: apart from localhost, a host name is never
// loopback, whatever it resolves to.
bool isLoopbackHost(std::string host) {
    if (host == "localhost") return true;
    // An IPv6 host may arrive in URL brackets, which inet_pton does not accept: [::1] becomes ::1.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Returns the reason for refusing, so an empty result means the address may be fetched. Plain http
// is accepted only for a loopback host.
std::optional<std::string> refusalOfAddress(const std::string& text) {
    auto url = foundation::URL::parse(text);
    if (!url || url->host().empty()) return "the feed address is not a web address";
    if (url->scheme() == "https") return std::nullopt;
    if (url->scheme() == "http" && isLoopbackHost(url->host())) return std::nullopt;
    return "the feed address must be https";
}

std::string describe(const std::exception& error) {
    // Prefers the description meant for users when the exception carries one.
    if (auto* described = dynamic_cast<const foundation::Error*>(&error)) return described->localizedDescription();
    return error.what();
}

}  // namespace

Updater::Updater(std::string currentVersion, UpdaterDelegate* delegate,
                 std::shared_ptr<foundation::UserDefaults> defaults)
    : currentVersion_(std::move(currentVersion)),
      delegate_(delegate),
      defaults_(std::move(defaults)),
      alive_(std::make_shared<Updater*>(this)) {}

Updater::~Updater() = default;

// Returns the value it removed, so the caller can still use it; nothing comes back when there are
// no defaults or no stored address.
std::optional<std::string> Updater::clearFeedURLFromUserDefaults() {
    if (!defaults_) return std::nullopt;
    auto kept = defaults_->string(feedURLDefaultsKey);
    if (kept) defaults_->remove(feedURLDefaultsKey);
    return kept;
}

// The callback is kept for all later rounds and may be empty. Without a delegate no check is
// scheduled.
void Updater::start(std::function<void(const UpdateCheckResult&)> reported) {
    reported_ = std::move(reported);
    scheduleNext();
}

void Updater::stop() { timer_.reset(); }

// False as well while a check is running, because the one-shot timer has fired by then and the
// next one is not made until the result has been delivered.
bool Updater::isCheckScheduled() const { return timer_ && timer_->isActive(); }

void Updater::scheduleNext() {
    // Dropping the old timer first means at most one is pending, and that the early returns below
    // leave none.
    timer_.reset();
    if (!delegate_) return;
    // Asked before the flag is read, so a delegate that turns automatic checks off in this call
    // stops the scheduling at once.
    delegate_->updaterWillScheduleUpdateCheck(*this, updateCheckInterval);
    if (!automaticallyChecksForUpdates) return;
    const double seconds = std::clamp(updateCheckInterval, 60.0, 30.0 * 86400);
    timer_ = std::make_unique<QTimer>();
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::VeryCoarseTimer);
    // Capturing this is sound because the updater owns the timer, and the connection ends when the
    // timer is destroyed.
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { runScheduledCheck(); });
    timer_->start(static_cast<int>(seconds * 1000));
}

void Updater::runScheduledCheck() {
    // The delegate is asked here, before the Task starts, and again in each round, so a changed
    // address takes effect at the next check.
    const std::string feed = delegate_ ? delegate_->feedURLString(*this) : std::string{};
    // The Task gets copies and a weak reference instead of this, as the updater may be destroyed
    // while the download runs.
    foundation::Task([weak = std::weak_ptr<Updater*>(alive_), feed, current = currentVersion_] {
        // The check itself needs only the address and the version.
        Updater checker(current, nullptr, nullptr);
        UpdateCheckResult result = checker.checkForUpdatesBlocking(feed);
        foundation::MainQueue::post([weak, result = std::move(result)] {
            // If the updater is gone, its shared handle has expired, and the result is dropped
            // without a report or a new timer.
            auto alive = weak.lock();
            if (!alive) return;
            Updater& self = **alive;
            if (self.reported_) self.reported_(result);
            self.scheduleNext();
        });
    });
}

UpdateCheckResult Updater::checkForUpdatesBlocking(const std::string& feedURL) const {
    UpdateCheckResult result;
    // An empty address returns the result's initial kind, noFeed.
    if (feedURL.empty()) return result;
    // Checked before a session exists, so a refused address causes no network traffic.
    if (auto refusal = refusalOfAddress(feedURL)) {
        result.kind = UpdateCheckResult::Kind::failed;
        result.error = *refusal;
        return result;
    }
    try {
        foundation::URLSession session;
        auto download = session.download(foundation::URLRequest(foundation::URL(feedURL), 60));
        if (download.response.statusCode() != 200) {
            result.kind = UpdateCheckResult::Kind::failed;
            result.error = "the feed answered " + std::to_string(download.response.statusCode());
            return result;
        }
        std::error_code ec;
        const auto size = std::filesystem::file_size(download.file.path(), ec);
        // The size is taken from the file before it is read, so an oversized feed is never loaded
        // into memory; exactly maximumFeedBytes is still accepted.
        if (ec || size > maximumFeedBytes) {
            result.kind = UpdateCheckResult::Kind::failed;
            result.error = "the feed is too large";
            return result;
        }
        std::ifstream in(download.file.path(), std::ios::binary);
        std::string text(size, '\0');
        in.read(text.data(), static_cast<std::streamsize>(size));
        auto newest = newestItem(text);
        // Only a strictly greater version is an update; an equal or older one, or a feed with no
        // usable item, falls through to up to date.
        if (newest && compareVersions(newest->version, currentVersion_) > 0) {
            result.kind = UpdateCheckResult::Kind::updateAvailable;
            result.item = std::move(newest);
        } else {
            result.kind = UpdateCheckResult::Kind::upToDate;
        }
    } catch (const std::exception& error) {
        result.kind = UpdateCheckResult::Kind::failed;
        result.error = describe(error);
    }
    return result;
}

void Updater::installUpdate(const AppcastItem& item, std::function<void(const std::string&)> finished) {
    // Captures only the callback, not the updater, so a delegate may keep it and call it later,
    // even after the updater is gone.
    auto report = [finished = std::move(finished)] {
        if (finished) finished(installationNotSupported);
    };
    // A delegate that answers true takes over the duty to call the report; otherwise it runs right
    // here.
    if (delegate_ && delegate_->updaterShouldPostponeRelaunch(*this, item, report)) return;
    report();
}

// Walks the feed once, filling current between an item's start and end tags and keeping the best
// finished item. Names are compared without their namespace prefix, so update:version matches
// version. Titles outside an item, such as the channel's, are ignored because current is empty
// there.
std::optional<AppcastItem> Updater::newestItem(std::string_view appcast) {
    QXmlStreamReader reader(QByteArray(appcast.data(), static_cast<qsizetype>(appcast.size())));
    std::optional<AppcastItem> newest;
    std::optional<AppcastItem> current;
    while (!reader.atEnd()) {
        reader.readNext();
        const auto name = reader.name();
        if (reader.isStartElement()) {
            if (name == u"item") {
                current = AppcastItem{};
            } else if (current && name == u"title") {
                current->title = reader.readElementText().toStdString();
            } else if (current && name == u"version") {
                current->version = reader.readElementText().trimmed().toStdString();
            } else if (current && name == u"shortVersionString") {
                current->displayVersion = reader.readElementText().trimmed().toStdString();
            } else if (current && name == u"enclosure") {
                for (const auto& attribute : reader.attributes()) {
                    const auto local = attribute.name();
                    if (local == u"url") current->downloadURL = attribute.value().toString().toStdString();
                    // An attribute fills in only what is still empty, while a child element
                    // assigns outright, so the child element wins whichever comes first.
                    if (local == u"version" && current->version.empty()) {
                        current->version = attribute.value().toString().trimmed().toStdString();
                    }
                    if (local == u"shortVersionString" && current->displayVersion.empty()) {
                        current->displayVersion = attribute.value().toString().trimmed().toStdString();
                    }
                }
            }
        } else if (reader.isEndElement() && name == u"item" && current) {
            if (current->displayVersion.empty()) current->displayVersion = current->version;
            // Items without a version are skipped, and on equal versions the earlier item stays.
            if (!current->version.empty() && (!newest || compareVersions(current->version, newest->version) > 0)) {
                newest = std::move(current);
            }
            current.reset();
        }
    }
    // A broken document gives no result at all, even if complete items were read before the error.
    if (reader.hasError()) throw std::runtime_error("the feed is not an appcast: " + reader.errorString().toStdString());
    return newest;
}

// Returns -1, 0 or 1 by comparing the numbers in turn. For 1.10 and 1.9 the first pair is equal
// and 10 > 9 gives 1.
int Updater::compareVersions(std::string_view a, std::string_view b) {
    auto next = [](std::string_view& text) -> unsigned long long {
        unsigned long long value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Covers text that does not start with a digit, an exhausted string, and a number too
        // large for the type; all count as zero.
        if (ec != std::errc{}) value = 0;
        text.remove_prefix(static_cast<size_t>(end - text.data()));
        while (!text.empty() && (text.front() < '0' || text.front() > '9')) text.remove_prefix(1);
        return value;
    };
    // Runs until both are used up, so the shorter version is padded with zeros: 1.0.1 against 1.0
    // ends with 1 against 0.
    while (!a.empty() || !b.empty()) {
        const auto x = next(a);
        const auto y = next(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace desktop
