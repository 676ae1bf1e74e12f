// An absolute URL: its text and its parsed components.
//
// A `URL` is only ever made from text that parses as an absolute URL with a
// scheme (`URL::parse` returns none otherwise, and the throwing constructor
// throws std::invalid_argument); there is no "invalid URL" value.  Parsing
// follows RFC 3986 as libcurl's URL parser implements it: a text with spaces,
// control characters or a malformed authority does not parse.  The text is
// kept exactly as given (no re-encoding, no normalisation), so a presigned
// address is sent byte for byte as the service signed it.
//
// NOTE: a URL's query, fragment and user info may carry secrets (presigned
// signatures, tokens).  Code that writes a URL to a log writes a form
// without them; `absoluteString()` is for sending, not for logging.
//
// THREAD-SAFETY: immutable after construction; copies may be read from any
// number of threads at once.
//
// EXAMPLE USAGE:
//   auto url = foundation::URL::parse(record.url);
//   if (!url) throw InvalidAddress();
//   session.dataTask(foundation::URLRequest(*url), ...);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace foundation {

class URL {
public:
    // The URL of `text`, or none when it is not an absolute URL.
    static std::optional<URL> parse(std::string_view text);
    // As parse(), but throws std::invalid_argument when `text` does not parse.
    explicit URL(std::string_view text);

    // The text the URL was made from, unchanged.
    const std::string& absoluteString() const { return text_; }
    // Lower-case scheme ("https").
    const std::string& scheme() const { return scheme_; }
    // Host as written (IPv6 literals without brackets); empty when none.
    const std::string& host() const { return host_; }
    // The explicit port, or none when the text gives none.
    std::optional<int> port() const { return port_; }
    // Path, percent-encoded as written; "/" when the text has none.
    const std::string& path() const { return path_; }
    // Query without "?", fragment without "#", user without "@"; none when
    // absent.
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    const std::optional<std::string>& user() const { return user_; }

    friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

private:
    URL() = default;

    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    std::optional<std::string> user_;
};

}  // namespace foundation
