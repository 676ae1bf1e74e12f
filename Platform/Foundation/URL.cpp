#include "Platform/Foundation/URL.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>

namespace foundation {
namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// One component of a parsed handle; none when the URL has no such part.
std::optional<std::string> component(CURLU* handle, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string result(value);
    curl_free(value);
    return result;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
    // libcurl reads a C string: an embedded NUL would silently cut the text.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    std::string copy(text);
    // Any scheme parses (the session decides which ones it loads); no scheme
    // is guessed and no space is accepted.
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;

    URL url;
    url.text_ = std::move(copy);
    url.scheme_ = component(handle.get(), CURLUPART_SCHEME).value_or("");
    std::transform(url.scheme_.begin(), url.scheme_.end(), url.scheme_.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    url.host_ = component(handle.get(), CURLUPART_HOST).value_or("");
    if (url.host_.size() >= 2 && url.host_.front() == '[' && url.host_.back() == ']')
        url.host_ = url.host_.substr(1, url.host_.size() - 2);
    if (auto port = component(handle.get(), CURLUPART_PORT)) {
        int value = 0;
        auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (error == std::errc() && end == port->data() + port->size()) url.port_ = value;
    }
    url.path_ = component(handle.get(), CURLUPART_PATH).value_or("/");
    url.query_ = component(handle.get(), CURLUPART_QUERY);
    url.fragment_ = component(handle.get(), CURLUPART_FRAGMENT);
    url.user_ = component(handle.get(), CURLUPART_USER);
    return url;
}

URL::URL(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) throw std::invalid_argument("not an absolute URL");
    *this = std::move(*parsed);
}

}  // namespace foundation
