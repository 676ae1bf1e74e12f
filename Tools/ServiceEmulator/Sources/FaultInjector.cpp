/*
 * Checks the JSON form of faults, keeps the armed ones in a single list and picks the one that
 * applies to a request. The checking is all in faultFromJson: add stores what it is given, so a
 * Fault built in code must itself start with a remaining of at least 1. take searches the list and
 * counts a use down under one hold of mutex_, so two requests cannot both get a fault's last use.
 */
#include "Tools/ServiceEmulator/Sources/FaultInjector.h"

#include <stdexcept>

namespace orvane::emulator {

using nlohmann::json;

namespace {

const char* actionName(Fault::Action action) {
    switch (action) {
    case Fault::Action::status: return "status";
    case Fault::Action::drop: return "drop";
    case Fault::Action::noETag: return "noETag";
    case Fault::Action::delay: return "delay";
    }
    return "status";
}

} // namespace

// Goes through the keys that are present, so a misspelt one is refused rather than ignored, and
// keys left out keep Fault's defaults. A null value is not taken as absent, except for body.
Fault faultFromJson(const json& j) {
    if (!j.is_object()) throw std::invalid_argument("the fault must be a JSON object");
    Fault fault;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        const json& v = it.value();
        if (key == "method") {
            if (!v.is_string()) throw std::invalid_argument("method: must be a string");
            fault.method = v.get<std::string>();
        } else if (key == "pathPrefix") {
            if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>()[0] != '/')
                throw std::invalid_argument("pathPrefix: must be a path beginning with /");
            // take lets these paths through before it looks at the list, so such a fault would
            // stay pending for ever.
            if (v.get<std::string>().rfind("/_emulator/", 0) == 0)
                throw std::invalid_argument("pathPrefix: the admin API cannot be given faults");
            fault.pathPrefix = v.get<std::string>();
        } else if (key == "count") {
            // A count of 0 would wrap round to the largest value when take decrements it, and the
            // fault would hardly ever run out.
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0)
                throw std::invalid_argument("count: must be a whole number above 0");
            fault.remaining = v.get<std::uint64_t>();
        } else if (key == "action") {
            std::string name = v.is_string() ? v.get<std::string>() : "";
            if (name == "status") fault.action = Fault::Action::status;
            else if (name == "drop") fault.action = Fault::Action::drop;
            else if (name == "noETag") fault.action = Fault::Action::noETag;
            else if (name == "delay") fault.action = Fault::Action::delay;
            else throw std::invalid_argument("action: must be one of status, drop, noETag, delay");
        } else if (key == "status") {
            if (!v.is_number_integer() || v.get<int>() < 100 || v.get<int>() > 599)
                throw std::invalid_argument("status: must be an HTTP status from 100 to 599");
            fault.status = v.get<int>();
        } else if (key == "body") {
            fault.body = v;
        } else if (key == "delayMs") {
            if (!v.is_number_unsigned()) throw std::invalid_argument("delayMs: must be a whole number, 0 or more");
            fault.delayMs = v.get<std::int64_t>();
        } else {
            throw std::invalid_argument(key + ": is not a known key");
        }
    }
    if (fault.pathPrefix.empty()) throw std::invalid_argument("pathPrefix: is missing");
    // Asked of the JSON, because fault.action already holds its default, status, and cannot show
    // that the key was absent.
    if (!j.contains("action")) throw std::invalid_argument("action: is missing");
    return fault;
}

json toJson(const Fault& fault) {
    json j = {{"method", fault.method},
              {"pathPrefix", fault.pathPrefix},
              {"count", fault.remaining},
              {"action", actionName(fault.action)}};
    // Keys the action does not use are left out, even if they were given when the fault was read.
    if (fault.action == Fault::Action::status) {
        j["status"] = fault.status;
        if (!fault.body.is_null()) j["body"] = fault.body;
    }
    if (fault.action == Fault::Action::delay) j["delayMs"] = fault.delayMs;
    return j;
}

void FaultInjector::add(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void FaultInjector::clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<Fault> FaultInjector::pending() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

std::optional<Fault> FaultInjector::take(const std::string& method, const std::string& path) {
    if (path.rfind("/_emulator/", 0) == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if ((!it->method.empty() && it->method != method) || path.rfind(it->pathPrefix, 0) != 0) continue;
        // Copied before the count changes, since erase destroys the element. With remaining at 2,
        // the first call returns a copy saying 2 and leaves 1; the second returns a copy saying 1
        // and removes the fault.
        Fault taken = *it;
        if (--it->remaining == 0) faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

} // namespace orvane::emulator
