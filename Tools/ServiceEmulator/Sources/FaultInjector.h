#pragma once
// Faults that tests arm for the next N requests whose method and path match:
// an answer with a status and an error body, a dropped connection, an answer
// without its ETag header, or a delay before the request is served.
// Faults are tried in the order they were added; a request consumes one use
// of the first fault that matches it. Requests under "/_emulator/" never
// match, so a test keeps control of the emulator.
// THREAD-SAFETY: every member may be called from any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::emulator {

struct Fault {
    enum class Action { status, drop, noETag, delay };

    std::string method;        // empty: any method
    std::string pathPrefix;    // matches paths that begin with it
    std::uint64_t remaining = 1;
    Action action = Action::status;
    int status = 500;          // status
    nlohmann::json body;       // status: the error body (a default one when null)
    std::int64_t delayMs = 0;  // delay
};

// Reads a fault from its admin-API JSON; throws std::invalid_argument
// naming the bad field.
Fault faultFromJson(const nlohmann::json& j);
nlohmann::json toJson(const Fault& fault);

class FaultInjector {
public:
    void add(Fault fault);
    void clear();
    std::vector<Fault> pending() const;
    // The fault for this request, with one use consumed, or none.
    std::optional<Fault> take(const std::string& method, const std::string& path);

private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
};

} // namespace orvane::emulator
