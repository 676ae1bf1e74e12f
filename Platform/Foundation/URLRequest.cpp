/*
 * Holds the checks and the body handling of a request: bad methods and timeouts throw before
 * anything is changed, and each body setter clears the other kind, so at most one is set.
 */
#include "Platform/Foundation/URLRequest.h"

#include <cmath>
#include <stdexcept>

namespace foundation {

URLRequest::URLRequest(URL url, double timeoutInterval) : url_(std::move(url)), timeoutInterval_(0) {
    // Goes through the setter so that a bad interval makes construction throw too.
    setTimeoutInterval(timeoutInterval);
}

void URLRequest::setHTTPMethod(std::string_view method) {
    if (!HTTPHeaderFields::isToken(method)) throw std::invalid_argument("HTTP method is not a token");
    method_ = std::string(method);
}

void URLRequest::setTimeoutInterval(double seconds) {
    // Written as !(seconds > 0) so that NaN, which fails every comparison, is refused along with
    // zero and negatives.
    if (!(seconds > 0) || !std::isfinite(seconds))
        throw std::invalid_argument("timeout interval must be a positive number of seconds");
    timeoutInterval_ = seconds;
}

void URLRequest::setValue(std::optional<std::string_view> value, std::string_view forHTTPHeaderField) {
    if (value)
        headers_.set(forHTTPHeaderField, *value);
    else
        headers_.remove(forHTTPHeaderField);
}

void URLRequest::addValue(std::string_view value, std::string_view forHTTPHeaderField) {
    headers_.add(forHTTPHeaderField, value);
}

std::optional<std::span<const std::uint8_t>> URLRequest::httpBody() const {
    if (!body_) return std::nullopt;
    // The span does not own the bytes; it is valid only while some request still shares this body.
    return std::span<const std::uint8_t>(*body_);
}

void URLRequest::setHTTPBody(std::vector<std::uint8_t> body) {
    // A new vector replaces the old one, so copies made earlier keep their bytes.
    body_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(body));
    bodyFile_.reset();
}

void URLRequest::setHTTPBody(std::string_view body) {
    setHTTPBody(std::vector<std::uint8_t>(body.begin(), body.end()));
}

void URLRequest::setHTTPBodyFile(std::filesystem::path file) {
    bodyFile_ = std::move(file);
    body_.reset();
}

void URLRequest::clearHTTPBody() {
    body_.reset();
    bodyFile_.reset();
}

}  // namespace foundation
