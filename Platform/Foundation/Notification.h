// A notification: a name, an optional sender object and optional user info.
//
// The object is a string (the sender's identity as observers filter on it);
// the user info is a JSON object, or null when there is none.  Distributed
// notifications carry exactly these three parts to other processes.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace foundation {

struct Notification {
    std::string name;
    std::optional<std::string> object;
    nlohmann::json userInfo;  // an object, or null

    friend bool operator==(const Notification&, const Notification&) = default;
};

using NotificationHandler = std::function<void(const Notification&)>;

}  // namespace foundation
