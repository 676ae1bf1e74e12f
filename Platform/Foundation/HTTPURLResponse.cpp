/*
 * Stores one HTTP answer and reads the announced body length out of its header fields on demand.
 */
#include "Platform/Foundation/HTTPURLResponse.h"

#include <charconv>

namespace foundation {

HTTPURLResponse::HTTPURLResponse(URL url, int statusCode, HTTPHeaderFields headerFields)
    : url_(std::move(url)), statusCode_(statusCode), headers_(std::move(headerFields)) {}

std::int64_t HTTPURLResponse::expectedContentLength() const {
    auto text = headers_.value("Content-Length");
    if (!text) return -1;
    std::int64_t length = -1;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
    // The number must fill the whole value: a repeated header joined as "12, 12" stops at the
    // comma and gives -1.
    if (error != std::errc() || end != text->data() + text->size() || length < 0) return -1;
    return length;
}

}  // namespace foundation
