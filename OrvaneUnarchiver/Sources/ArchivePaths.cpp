/*
 * Converts between an archive's path, its destination folder and percent-encoded file URLs by text
 * alone, without consulting the file system. The encoder escapes every byte outside a fixed set,
 * '%', '?' and '#' among them, so the decoder can refuse any text with a raw '?' or '#'. A
 * trailing slash is added when encoding and stripped when decoding.
 */
#include "OrvaneUnarchiver/Sources/ArchivePaths.h"

namespace orvane {
namespace {

bool isUnreservedOrSafe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string destinationFolder(std::string_view archivePath) {
    const auto slash = archivePath.rfind('/');
    const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = archivePath.rfind('.');
    // A dot before nameStart belongs to a folder, and one at nameStart begins the name: in
    // "/a.d/b" the dot is at 2 and the name at 5, so the path is returned whole.
    if (dot == std::string_view::npos || dot <= nameStart) {
        return std::string(archivePath);
    }
    return std::string(archivePath.substr(0, dot));
}

std::string folderURL(std::string_view absolutePath) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // Unsigned, so that bytes above 127 still give hex indexes from 0 to 15; a space, 0x20,
    // becomes "%20".
    for (unsigned char c : absolutePath) {
        if (isUnreservedOrSafe(c)) {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(hex[c >> 4]);
            url.push_back(hex[c & 15]);
        }
    }
    if (url.back() != '/') {
        url.push_back('/');
    }
    return url;
}

std::optional<std::string> pathOfFileURL(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.substr(0, scheme.size()) != scheme) {
        return std::nullopt;
    }
    url.remove_prefix(scheme.size());
    if (url.substr(0, 9) == "localhost") {
        url.remove_prefix(9);
    }
    if (url.empty() || url.front() != '/' ||
        url.find_first_of("?#") != std::string_view::npos) {
        return std::nullopt;
    }
    std::string path;
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] != '%') {
            path.push_back(url[i]);
            continue;
        }
        // Both digits must lie inside the text: a cut-off escape such as "%4" gives -1 and refuses
        // the whole URL.
        const int high = i + 2 < url.size() ? hexValue(url[i + 1]) : -1;
        const int low = i + 2 < url.size() ? hexValue(url[i + 2]) : -1;
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace orvane
