/*
 * Turns captured events into JSON reports and delivers them from one background thread. A capture
 * merges the shared tags, breadcrumbs and options into the event under the mutex, runs the filter
 * with the mutex released, then queues the serialised body together with its address. The worker
 * takes reports off the queue one by one and hands each to the replacement transport, or to an
 * HTTP POST when none is set. All of this meets in a single process-wide state, whose condition
 * variable announces both new work and finished deliveries. The worker exists only once start has
 * been given a usable address, and capture queues nothing without one.
 */
#include "Platform/Desktop/ErrorReporter.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/URLRequest.h"
#include "Platform/Foundation/URLSession.h"
#include "Platform/Foundation/UUID.h"

namespace desktop {
namespace {

// The IPv6 loopback is accepted with and without brackets, so the answer does not depend on which
// form the URL's host comes in.
bool isLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

bool isUsableAddress(const std::optional<std::string>& address) {
    if (!address || address->empty()) {
        return false;
    }
    auto url = foundation::URL::parse(*address);
    if (!url) {
        return false;
    }
    return url->scheme() == "https" || (url->scheme() == "http" && isLoopbackHost(url->host()));
}

struct Pending {
    std::string address;
    std::string body;
};

struct State {
    std::mutex mutex;
    // Waited on by the worker (queue not empty) and by flush (queue empty, nothing in flight).
    // With two kinds of waiters, notify_one could wake the wrong one, hence notify_all everywhere.
    std::condition_variable changed;
    std::optional<ReportingOptions> options;      // guarded by mutex
    std::map<std::string, std::string> tags;      // guarded by mutex
    std::deque<Breadcrumb> breadcrumbs;           // guarded by mutex
    std::deque<Pending> queue;                    // guarded by mutex
    // True from the moment a report leaves the queue until its delivery has ended; without it
    // flush would report success while the last request is still running.
    bool sending = false;                         // guarded by mutex
    ErrorReporter::Transport transport;           // guarded by mutex
    // Not cleared by resetForTesting: the worker runs on, and a later start must not launch a
    // second one.
    bool workerStarted = false;                   // guarded by mutex
};

// Deliberately not destroyed: the detached worker may still be using the mutex and the queue while
// static objects are torn down at exit.
State& state() {
    static State* value = new State();  // lives to the end of the process
    return *value;
}

// Runs on the worker, where an escaping exception would end the process through std::terminate, so
// even the construction of the session sits inside the try. A failed request is not retried.
void httpSend(const std::string& address, const std::string& body) {
    try {
        static foundation::URLSession session;
        foundation::URLRequest request(foundation::URL(address), 30);
        request.setHTTPMethod("POST");
        request.setValue("application/json", "Content-Type");
        request.setHTTPBody(body);
        session.data(request);
    } catch (...) {
        // Reporting never disturbs the application.
    }
}

void work() {
    State& s = state();
    for (;;) {
        Pending next;
        ErrorReporter::Transport transport;
        {
            // The lock covers only taking the report. Delivery runs without it, so a slow server
            // does not hold up threads that capture events or add breadcrumbs.
            std::unique_lock lock(s.mutex);
            s.changed.wait(lock, [&] { return !s.queue.empty(); });
            next = std::move(s.queue.front());
            s.queue.pop_front();
            // Must be set under the same lock as the pop, or flush could see an empty queue and no
            // delivery in between.
            s.sending = true;
            transport = s.transport;
        }
        if (transport) {
            transport(next.address, next.body);
        } else {
            httpSend(next.address, next.body);
        }
        {
            std::lock_guard lock(s.mutex);
            s.sending = false;
        }
        s.changed.notify_all();
    }
}

std::string currentThreadName() {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) {
        return {};
    }
    return name;
}

double now() {
    using namespace std::chrono;
    // Fractional seconds: a clock reading of 1500 ms becomes 1.5.
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string levelName(ReportLevel level) {
    switch (level) {
        case ReportLevel::debug: return "debug";
        case ReportLevel::info: return "info";
        case ReportLevel::warning: return "warning";
        case ReportLevel::error: return "error";
        case ReportLevel::fatal: return "fatal";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return "error";
}

// The optional parts appear only when they are set. An engaged but empty breadcrumb list is
// written as [], whereas an absent one leaves the key out.
nlohmann::json ReportEvent::toJSON() const {
    nlohmann::json j{{"event_id", eventID}, {"timestamp", timestamp},   {"level", levelName(level)},
                     {"message", message},  {"fingerprint", fingerprint}, {"release", release},
                     {"tags", tags}};
    if (breadcrumbs) {
        auto list = nlohmann::json::array();
        for (const auto& crumb : *breadcrumbs) {
            list.push_back({{"category", crumb.category},
                            {"message", crumb.message},
                            {"level", levelName(crumb.level)},
                            {"data", crumb.data}});
        }
        j["breadcrumbs"] = std::move(list);
    }
    if (threads) {
        auto list = nlohmann::json::array();
        for (const auto& thread : *threads) {
            list.push_back({{"id", thread.identifier}, {"name", thread.name}, {"current", thread.current}});
        }
        j["threads"] = std::move(list);
    }
    if (error) {
        j["exception"] = {{"domain", error->domain}, {"code", error->code}, {"description", error->description}};
    }
    return j;
}

std::optional<std::string> ErrorReporter::addressSetting() {
    std::filesystem::path file;
    if (const char* named = std::getenv("ORVANE_ERROR_REPORTING_FILE"); named && *named) {
        file = named;
    } else {
        const char* config = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        // A relative XDG_CONFIG_HOME is ignored, as if it were unset. With HOME=/home/u the file
        // is then /home/u/.config/Orvane/error-reporting.json.
        std::filesystem::path base = config && *config == '/' ? std::filesystem::path(config)
                                                              : std::filesystem::path(home ? home : "/") / ".config";
        file = base / "Orvane" / "error-reporting.json";
    }
    std::ifstream in(file);
    if (!in) {
        return std::nullopt;
    }
    // With exceptions turned off, malformed JSON yields a discarded value that is not an object,
    // so a broken file ends in the same "no address" result as a missing one.
    auto settings = nlohmann::json::parse(in, nullptr, false);
    if (!settings.is_object() || !settings.contains("address") || !settings["address"].is_string()) {
        return std::nullopt;
    }
    auto address = settings["address"].get<std::string>();
    if (address.empty()) {
        return std::nullopt;
    }
    return address;
}

// A later call replaces the options. If the first call had no usable address, a later one that has
// it still launches the worker.
void ErrorReporter::start(ReportingOptions options) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.options = std::move(options);
    if (!s.workerStarted && isUsableAddress(s.options->address)) {
        s.workerStarted = true;
        std::thread(work).detach();
    }
}

bool ErrorReporter::isStarted() {
    std::lock_guard lock(state().mutex);
    return state().options.has_value();
}

bool ErrorReporter::isSending() {
    std::lock_guard lock(state().mutex);
    return state().options && isUsableAddress(state().options->address);
}

std::optional<ReportingOptions> ErrorReporter::options() {
    std::lock_guard lock(state().mutex);
    return state().options;
}

void ErrorReporter::setTag(const std::string& key, const std::string& value) {
    std::lock_guard lock(state().mutex);
    state().tags[key] = value;
}

// Works before start as well, so early breadcrumbs are there for the first event. The texts are
// cleaned before the lock is taken, which keeps the locked part short.
void ErrorReporter::addBreadcrumb(Breadcrumb breadcrumb) {
    breadcrumb.message = withoutAddressQueries(breadcrumb.message);
    for (auto& [key, value] : breadcrumb.data) {
        value = withoutAddressQueries(value);
    }
    std::lock_guard lock(state().mutex);
    auto& crumbs = state().breadcrumbs;
    crumbs.push_back(std::move(breadcrumb));
    while (crumbs.size() > maximumBreadcrumbs) {
        crumbs.pop_front();
    }
}

// Locks twice, once to copy what it needs and once to queue. The filter runs between the two
// because the mutex is not recursive: a filter that calls setTag or options would otherwise
// deadlock.
std::string ErrorReporter::capture(ReportEvent event) {
    State& s = state();
    std::function<std::optional<ReportEvent>(ReportEvent)> filter;
    std::string address;
    bool debug = false;
    {
        std::lock_guard lock(s.mutex);
        if (!s.options) {
            return {};
        }
        for (const auto& [key, value] : s.tags) {
            // try_emplace leaves an existing key alone, so a tag set on the event wins over the
            // scope's tag of the same name.
            event.tags.try_emplace(key, value);
        }
        // A list supplied by the caller is kept, even an empty one.
        if (!event.breadcrumbs) {
            event.breadcrumbs = std::vector<Breadcrumb>(s.breadcrumbs.begin(), s.breadcrumbs.end());
        }
        event.release = s.options->release;
        filter = s.options->beforeSend;
        address = s.options->address.value_or("");
        debug = s.options->debug;
    }
    if (!event.threads) {
        event.threads = std::vector<ReportThread>{
            ReportThread{std::to_string(static_cast<long>(::syscall(SYS_gettid))), currentThreadName(), true}};
    }
    // Set before the filter so that it sees the complete event. The id returned at the end is read
    // from the filter's result.
    event.eventID = foundation::UUID::random().uuidString();
    event.timestamp = now();
    if (filter) {
        auto filtered = filter(std::move(event));
        if (!filtered) {
            return {};
        }
        event = std::move(*filtered);
    }
    const std::string body = event.toJSON().dump();
    if (debug) {
        std::fprintf(stderr, "error report: %s\n", body.c_str());
    }
    // Checked after the debug print, so events can be watched on standard error with no address
    // configured.
    if (!isUsableAddress(address)) {
        return {};
    }
    {
        std::lock_guard lock(s.mutex);
        // When full, the newest event is lost and the waiting ones stay. The report being
        // delivered has already left the queue and does not count towards the 32.
        if (s.queue.size() >= maximumPendingEvents) {
            return {};
        }
        s.queue.push_back(Pending{address, body});
    }
    s.changed.notify_all();
    return event.eventID;
}

std::string ErrorReporter::captureError(const std::exception& error, const std::string& message) {
    ReportEvent event;
    event.level = ReportLevel::error;
    ReportedError reported;
    if (auto* described = dynamic_cast<const foundation::Error*>(&error)) {
        reported.domain = described->domain();
        reported.code = described->code();
        reported.description = described->localizedDescription();
    } else {
        reported.domain = "std::exception";
        reported.description = error.what();
    }
    // Has to come before the move below, which empties the description used as the fallback
    // message.
    event.message = message.empty() ? reported.description : message;
    event.error = std::move(reported);
    return capture(std::move(event));
}

// Returns true at once when idle. A failed request counts as finished, since the worker clears its
// flag either way.
bool ErrorReporter::flush(std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] { return s.queue.empty() && !s.sending; });
}

void ErrorReporter::setTransportForTesting(Transport transport) {
    std::lock_guard lock(state().mutex);
    state().transport = std::move(transport);
}

// Flushes before locking, because flush takes the same mutex. The replacement transport stays in
// place.
void ErrorReporter::resetForTesting() {
    flush(std::chrono::seconds(10));
    std::lock_guard lock(state().mutex);
    state().options.reset();
    state().tags.clear();
    state().breadcrumbs.clear();
}

std::string ErrorReporter::withoutAddressQueries(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t scheme = text.find("://", i);
        if (scheme == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        // Copy up to the end of "://", then the address up to whitespace,
        // leaving out everything from its first "?" or "#".
        size_t end = scheme + 3;
        out.append(text, i, end - i);
        size_t stop = end;
        // The cast matters for non-ASCII bytes: isspace is undefined for negative values.
        while (stop < text.size() && !std::isspace(static_cast<unsigned char>(text[stop]))) {
            ++stop;
        }
        const size_t cut = text.find_first_of("?#", end);
        // The search for "?" or "#" is not bounded by the address, so a hit at or after its end
        // belongs to later text and is ignored.
        out.append(text, end, (cut != std::string::npos && cut < stop ? cut : stop) - end);
        i = stop;
    }
    return out;
}

}  // namespace desktop
