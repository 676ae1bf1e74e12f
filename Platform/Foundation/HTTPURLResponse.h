// The answer of an HTTP server to a URL session task: status, header fields
// and the URL that answered (the last one, after redirects).
//
// A response with any status is a response, not an error: a task whose
// server answered 404 completes with that response and no error.
//
// THREAD-SAFETY: immutable after construction; copies may be read from any
// number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/HTTPHeaderFields.h"
#include "Platform/Foundation/URL.h"

namespace foundation {

class HTTPURLResponse {
public:
    HTTPURLResponse(URL url, int statusCode, HTTPHeaderFields headerFields);

    const URL& url() const { return url_; }
    int statusCode() const { return statusCode_; }

    // The value of a header field, the name compared without case; the values
    // of a repeated field are joined with ", ".
    std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const {
        return headers_.value(name);
    }
    // Every field in the order received, names as the server spelled them.
    const HTTPHeaderFields& allHeaderFields() const { return headers_; }
    // The Content-Length the server announced, or -1 when it gave none.
    std::int64_t expectedContentLength() const;

private:
    URL url_;
    int statusCode_;
    HTTPHeaderFields headers_;
};

}  // namespace foundation
