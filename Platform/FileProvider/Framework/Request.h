// What the system tells an extension about the call it is making.
#pragma once

#include <optional>
#include <string>

namespace fileprovider {

class Request {
public:
    Request() = default;
    explicit Request(std::optional<std::string> requestingExecutable)
        : requestingExecutable_(std::move(requestingExecutable)) {}

    // The program on whose behalf the system calls, when it knows one.
    const std::optional<std::string>& requestingExecutable() const { return requestingExecutable_; }

private:
    std::optional<std::string> requestingExecutable_;
};

}  // namespace fileprovider
