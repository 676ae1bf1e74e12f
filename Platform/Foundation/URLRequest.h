// What a URL session task sends: the address, method, header fields, body
// and the idle timeout.
//
// The body comes from memory (`setHTTPBody`) or from a file
// (`setHTTPBodyFile`); the file is read while the request is sent, in small
// pieces, never whole into memory.  Setting one replaces the other.  An
// upload task's file replaces both.
//
// The timeout interval is an idle timeout: a task fails with
// NSURLErrorTimedOut when no byte moves (connecting included) for that many
// seconds.  It does not bound a transfer that keeps making progress.
//
// THREAD-SAFETY: a value type without internal locking.  A task takes its own
// copy when it is created, so a request may be changed and reused afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/HTTPHeaderFields.h"
#include "Platform/Foundation/URL.h"

namespace foundation {

class URLRequest {
public:
    static constexpr double defaultTimeoutInterval = 60.0;

    explicit URLRequest(URL url, double timeoutInterval = defaultTimeoutInterval);

    const URL& url() const { return url_; }
    void setURL(URL url) { url_ = std::move(url); }

    // "GET" unless set.  Throws std::invalid_argument for a method that is
    // not an HTTP token.
    const std::string& httpMethod() const { return method_; }
    void setHTTPMethod(std::string_view method);

    // Seconds; throws std::invalid_argument unless positive and finite.
    double timeoutInterval() const { return timeoutInterval_; }
    void setTimeoutInterval(double seconds);

    // Header fields (see HTTPHeaderFields for the checks made).  Setting none
    // removes the field.
    std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const {
        return headers_.value(name);
    }
    void setValue(std::optional<std::string_view> value, std::string_view forHTTPHeaderField);
    void addValue(std::string_view value, std::string_view forHTTPHeaderField);
    const HTTPHeaderFields& allHTTPHeaderFields() const { return headers_; }

    // The body from memory; none when unset or when the body is a file.
    std::optional<std::span<const std::uint8_t>> httpBody() const;
    void setHTTPBody(std::vector<std::uint8_t> body);
    void setHTTPBody(std::string_view body);
    // The body from a file; none when unset or when the body is in memory.
    const std::optional<std::filesystem::path>& httpBodyFile() const { return bodyFile_; }
    void setHTTPBodyFile(std::filesystem::path file);
    // Removes either kind of body.
    void clearHTTPBody();

    // Sent on a new connection that is closed after the answer, instead of
    // one shared with other requests. The transport then never sends the
    // request a second time on its own (as it may when a reused connection
    // turns out to be closed): for requests that must reach the server at
    // most once.  Off unless set.
    bool usesFreshConnection() const { return freshConnection_; }
    void setUsesFreshConnection(bool fresh) { freshConnection_ = fresh; }

private:
    URL url_;
    std::string method_ = "GET";
    double timeoutInterval_;
    HTTPHeaderFields headers_;
    // Shared so that the copy a task takes does not copy a large body.
    std::shared_ptr<const std::vector<std::uint8_t>> body_;
    std::optional<std::filesystem::path> bodyFile_;
    bool freshConnection_ = false;
};

}  // namespace foundation
