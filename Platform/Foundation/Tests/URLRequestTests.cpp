// URL parsing, header fields and request values: no network involved.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/Foundation/HTTPURLResponse.h"
#include "Platform/Foundation/URLRequest.h"

namespace foundation {
namespace {

TEST(URLTests, ParsesComponentsAndKeepsTheTextUnchanged) {
    // A presigned-looking address: the text must be sent exactly as signed.
    const std::string text = "HTTPS://user@Storage.Example:8443/bucket/a%20b/part?X-Sig=ab%2Fcd&n=1#frag";
    auto url = URL::parse(text);
    ASSERT_TRUE(url);
    // The original spelling survives here, while scheme() gives lower case. Path and query keep
    // their escapes, such as %20 and %2F, because decoding them would alter the signed text.
    EXPECT_EQ(url->absoluteString(), text);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/bucket/a%20b/part");
    EXPECT_EQ(url->query(), "X-Sig=ab%2Fcd&n=1");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->user(), "user");

    auto bare = URL::parse("http://[::1]");
    ASSERT_TRUE(bare);
    // The brackets belong to the URL syntax and not to the host. A missing path reads as "/",
    // whereas a missing port, query or user is reported as absent, without a default filled in.
    EXPECT_EQ(bare->host(), "::1");
    EXPECT_EQ(bare->path(), "/");
    EXPECT_FALSE(bare->port());
    EXPECT_FALSE(bare->query());
    EXPECT_FALSE(bare->user());
}

TEST(URLTests, TextThatIsNotAnAbsoluteURLIsRejectedNotCrashedOn) {
    const std::string cases[] = {
        "",
        "not a url",
        "example.com/path",      // no scheme
        "http://exa mple.com/",  // space
        "http://[::1",           // unterminated literal
        "http://host:99999/",    // port out of range
        "://host/",
        std::string("http://a\0b/", 11),  // embedded NUL
        "http://host/\r\nX-Injected: 1",
    };
    for (const auto& text : cases) {
        // Both ways in must refuse the same texts: parse() reports failure by an empty result, the
        // constructor by throwing.
        EXPECT_FALSE(URL::parse(text)) << "accepted: " << text;
        EXPECT_THROW(URL{text}, std::invalid_argument) << text;
    }
}

TEST(HTTPHeaderFieldsTests, NamesAreCaseInsensitiveAndOrderIsKept) {
    HTTPHeaderFields fields;
    fields.set("Content-Type", "application/json");
    fields.set("ETag", "\"v1\"");
    fields.set("content-type", "text/plain");  // replaces, keeps the first position
    fields.add("X-Repeat", "a");
    fields.add("x-repeat", "b");
    EXPECT_EQ(fields.value("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(fields.value("etag"), "\"v1\"");
    // add() keeps repeated fields as separate entries, and value() joins them with a comma when
    // asked.
    EXPECT_EQ(fields.value("X-REPEAT"), "a, b");
    EXPECT_FALSE(fields.value("Missing"));
    // Two fields that were set plus two repeats. Removing the repeated name later takes both of
    // its entries, which leaves 2.
    ASSERT_EQ(fields.size(), 4u);
    // The first spelling stays even though the value was replaced under "content-type".
    EXPECT_EQ(fields.fields()[0].first, "Content-Type");
    EXPECT_EQ(fields.fields()[1].first, "ETag");
    fields.remove("X-REPEAT");
    EXPECT_EQ(fields.size(), 2u);
}

TEST(HTTPHeaderFieldsTests, ValuesThatWouldAddHeaderLinesAreRefused) {
    // A CR or LF in a value would end its header line and start another, and a space or colon
    // would break the name. The length 3 keeps the NUL inside the third value.
    struct Case {
        std::string name, value;
    } cases[] = {
        {"X-Name", "one\r\nX-Injected: two"},
        {"X-Name", "one\ntwo"},
        {"X-Name", std::string("a\0b", 3)},
        {"Bad Name", "v"},
        {"Bad:Name", "v"},
        {"", "v"},
    };
    for (const auto& c : cases) {
        HTTPHeaderFields fields;
        EXPECT_THROW(fields.set(c.name, c.value), std::invalid_argument) << c.name;
        EXPECT_THROW(fields.add(c.name, c.value), std::invalid_argument) << c.name;
        // A refused call must leave nothing behind, not even the name.
        EXPECT_TRUE(fields.empty());
    }
}

TEST(URLRequestTests, DefaultsAndChecks) {
    URLRequest request(URL("http://127.0.0.1/"));
    EXPECT_EQ(request.httpMethod(), "GET");
    EXPECT_EQ(request.timeoutInterval(), 60.0);
    EXPECT_FALSE(request.httpBody());
    EXPECT_FALSE(request.httpBodyFile());

    // The method is the first word of the request line, so a space or line break in it would
    // rewrite that line.
    EXPECT_THROW(request.setHTTPMethod("GET /x HTTP/1.1\r\n"), std::invalid_argument);
    EXPECT_THROW(request.setHTTPMethod(""), std::invalid_argument);
    // NaN is in the list because it compares false with everything, so a test for "not above zero"
    // written as value <= 0 would let it through.
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_THROW(request.setTimeoutInterval(bad), std::invalid_argument) << bad;
    EXPECT_EQ(request.timeoutInterval(), 60.0);

    // The value comes first and the name second. Passing nullopt removes the field, and the name
    // is matched without regard to case.
    request.setValue("a", "Authorization");
    request.setValue(std::nullopt, "authorization");
    EXPECT_FALSE(request.valueForHTTPHeaderField("Authorization"));

    // Memory and file bodies replace each other.
    request.setHTTPBody("abc");
    request.setHTTPBodyFile("/tmp/x");
    EXPECT_FALSE(request.httpBody());
    request.setHTTPBody("abc");
    EXPECT_FALSE(request.httpBodyFile());
    ASSERT_TRUE(request.httpBody());
    EXPECT_EQ(request.httpBody()->size(), 3u);
}

TEST(HTTPURLResponseTests, ExpectedContentLength) {
    // -1 stands for an unknown length. "0" is a real length, "-5" is a number but no possible
    // length, and "12x" must not be read as 12.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"1234", 1234}, {"0", 0}, {"-5", -1}, {"12x", -1}, {"", -1},
    };
    for (const auto& [value, expected] : cases) {
        HTTPURLResponse response(URL("http://h/"), 200, HTTPHeaderFields::received({{"content-length", value}}));
        EXPECT_EQ(response.expectedContentLength(), expected) << value;
    }
    // A response without the field gives the same answer as one with an unusable value.
    EXPECT_EQ(HTTPURLResponse(URL("http://h/"), 204, {}).expectedContentLength(), -1);
}

}  // namespace
}  // namespace foundation
