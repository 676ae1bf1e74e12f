// The client of the hosted crash and error reporting service.
//
// `start` configures it once per process: the service address (a setting,
// see `addressSetting`; with none, or one that is not https -- or http to a
// loopback address --, nothing is ever sent), the release name, whether
// events are also printed to standard error (debug), whether hangs are
// tracked (no hang tracking exists here; the setting is kept for the
// caller), and a filter that sees every event before it is sent and may
// change it or drop it (none).
//
// Tags set on the scope (`setTag`) go with every later event.  Breadcrumbs
// (`addBreadcrumb`, the last 100 kept) go with every event until the filter
// removes them; their texts never carry the query or fragment of an address
// ("https://h/p?sig=x" is kept as "https://h/p").  Each event carries the
// thread that captured it.
//
// DELIVERY: events are posted as JSON (below) to the address, one request
// each, from a thread of the reporter's own, at most 32 waiting (further
// events are dropped until the queue drains).  Failures are dropped
// silently: reporting never disturbs the application.
//
//   {"event_id", "timestamp" (seconds since 1970), "level" ("debug",
//    "info", "warning", "error", "fatal"), "message", "fingerprint": [..],
//    "release", "tags": {..}, "breadcrumbs"?: [{"category", "message",
//    "level", "data"}], "threads"?: [{"id", "name", "current"}],
//    "exception"?: {"domain", "code", "description"}}
//
// THREAD-SAFETY: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace desktop {

enum class ReportLevel { debug, info, warning, error, fatal };

struct Breadcrumb {
    std::string category;
    std::string message;
    ReportLevel level = ReportLevel::info;
    std::map<std::string, std::string> data;
};

struct ReportThread {
    std::string identifier;
    std::string name;
    bool current = false;
};

struct ReportedError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
};

struct ReportEvent {
    ReportLevel level = ReportLevel::error;
    std::string message;
    std::vector<std::string> fingerprint;
    std::map<std::string, std::string> tags;
    std::optional<std::vector<Breadcrumb>> breadcrumbs;
    std::optional<std::vector<ReportThread>> threads;
    std::optional<ReportedError> error;
    std::string release;
    std::string eventID;
    double timestamp = 0;

    nlohmann::json toJSON() const;
};

struct ReportingOptions {
    std::optional<std::string> address;
    std::string release;
    bool debug = false;
    bool enableAppHangTracking = false;
    std::function<std::optional<ReportEvent>(ReportEvent)> beforeSend;
};

class ErrorReporter {
public:
    static constexpr size_t maximumBreadcrumbs = 100;
    static constexpr size_t maximumPendingEvents = 32;

    // The address setting: "address" of the JSON file that
    // ORVANE_ERROR_REPORTING_FILE names, else of
    // $XDG_CONFIG_HOME/Orvane/error-reporting.json; none when the file or
    // the member is missing or unreadable.
    static std::optional<std::string> addressSetting();

    static void start(ReportingOptions options);
    static bool isStarted();
    // Whether events are sent (started with a usable address).
    static bool isSending();
    static std::optional<ReportingOptions> options();

    static void setTag(const std::string& key, const std::string& value);
    static void addBreadcrumb(Breadcrumb breadcrumb);

    // Fills in the scope, the breadcrumbs, the thread, the release, an id
    // and the time, runs the filter and queues the event.  Returns the
    // event's id, or empty when it was not queued (not started, no address,
    // dropped by the filter or the full queue).
    static std::string capture(ReportEvent event);
    // An error event for a thrown error: its domain and code when it is a
    // foundation::Error, its description, and the message given.
    static std::string captureError(const std::exception& error, const std::string& message = {});

    // Waits until the queued events have been sent (or dropped); false on timeout.
    static bool flush(std::chrono::milliseconds timeout);

    // Replaces the HTTP request: (address, JSON body).  Empty restores it.
    using Transport = std::function<void(const std::string& address, const std::string& body)>;
    static void setTransportForTesting(Transport transport);
    // Forgets the start, the scope and the breadcrumbs (tests).
    static void resetForTesting();

    // `text` without the query and fragment of each address in it.
    static std::string withoutAddressQueries(const std::string& text);
};

std::string levelName(ReportLevel level);

}  // namespace desktop
