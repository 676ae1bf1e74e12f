/*
 * Turns the tool's arguments into identifiers, paths, domains and usage errors, and turns items
 * into JSON that goes out on standard output. An item can take two routes to the same line of
 * text: itemJSON builds a JSON value, while appendItemJSON writes the text directly and falls back
 * on the JSON library for the parts that need it. The two have to agree in key order and in how
 * they show absent values. Output ends in printText, which turns a failed write into a POSIX
 * error.
 */
#include "Tools/fileproviderctl/CommandSupport.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <system_error>

#include "Common/Date.h"
#include "Platform/Foundation/Base64.h"
#include "Platform/FileProvider/System/PluginLoader.h"

namespace fileproviderctl {
namespace {

using fileprovider::ItemIdentifier;

// An absent version becomes null, while one that is present but has no bytes becomes an empty
// string, so the two stay apart.
Json versionJSON(const std::optional<fileprovider::Bytes>& bytes) {
    if (!bytes) return nullptr;
    return foundation::base64EncodedString(*bytes);
}

std::filesystem::path defaultExtensionPath() {
    return fileprovider::PluginLoader::besideProgram("libOrvaneFileProvider.so", ORVANE_BUILT_EXTENSION_PATH);
}

}  // namespace

foundation::Error usageError(const std::string& text) {
    return foundation::Error(foundation::NSPOSIXErrorDomain, EINVAL, foundation::localizedUserInfo(text));
}

// The match is exact: "@Root" or "@trash/" is taken as an ordinary identifier and not refused
// here.
ItemIdentifier parseIdentifier(const std::string& text) {
    if (text == "@root") return ItemIdentifier::rootContainer();
    if (text == "@trash") return ItemIdentifier::trashContainer();
    if (text == "@working-set") return ItemIdentifier::workingSet();
    return ItemIdentifier(text);
}

// The argument of value_or is worked out before the call, so the default path is looked for even
// when --extension was given.
std::filesystem::path extensionPathOf(const Options& options) {
    return options.extension.value_or(defaultExtensionPath());
}

// The caller must have checked that options.domain holds a value, since it is dereferenced
// untested. The one text serves as both constructor arguments.
fileprovider::Domain domainOf(const Options& options) { return fileprovider::Domain(*options.domain, *options.domain); }

// An absent optional is written as null and its key is kept, so each item has the same keys. A key
// added or moved here needs the same change in appendItemJSON.
Json itemJSON(const fileprovider::Item& item) {
    Json json = Json::object();
    json["identifier"] = item.itemIdentifier().rawValue();
    json["parentIdentifier"] = item.parentItemIdentifier().rawValue();
    json["filename"] = item.filename();
    const auto type = item.contentType();
    json["contentType"] = type ? Json(type->identifier()) : Json(nullptr);
    const auto capabilities = item.capabilities();
    json["capabilities"] = capabilities ? Json(capabilities->rawValue()) : Json(nullptr);
    const auto size = item.documentSize();
    json["documentSize"] = size ? Json(*size) : Json(nullptr);
    const auto modified = item.contentModificationDate();
    json["contentModificationDate"] = modified ? Json(orvane::ISO8601String(*modified)) : Json(nullptr);
    const auto version = item.itemVersion();
    json["contentVersion"] = versionJSON(version ? std::optional(version->contentVersion()) : std::nullopt);
    json["metadataVersion"] = versionJSON(version ? std::optional(version->metadataVersion()) : std::nullopt);
    // Absent decorations print as an empty array, not as null; absent userInfo likewise ends up as
    // an empty object.
    json["decorations"] = item.decorations().value_or(std::vector<fileprovider::ItemDecoration>{});
    Json userInfo = Json::object();
    for (const auto& [key, value] : item.userInfo().value_or(fileprovider::ItemUserInfo{})) {
        // The visitor is generic, so the value is assigned with the type the variant holds and is
        // not turned into text first.
        std::visit([&, &key = key](const auto& v) { userInfo[key] = v; }, value);
    }
    json["userInfo"] = std::move(userInfo);
    return json;
}

namespace {

// Text as a JSON string, as the JSON library writes it: text that needs no
// escaping as it stands, anything else through the library.
void appendString(std::string& out, std::string_view text) {
    // Bytes from 0x80 up count as not plain even though JSON needs no escape for them: the library
    // has to check that they are valid UTF-8.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
    if (!plain) {
        out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

template <typename Number>
void appendNumber(std::string& out, Number value) {
    // The longest 64-bit integer, -9223372036854775808, takes 20 characters. to_chars writes no
    // terminator, so the end comes from the pointer it returns.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void appendVersion(std::string& out, const std::optional<fileprovider::Bytes>& bytes) {
    if (!bytes) {
        out += "null";
        return;
    }
    appendString(out, foundation::base64EncodedString(*bytes));
}

}  // namespace

// Appends and never clears `out`, so a caller can gather many items and print them with one
// printText call.
void appendItemJSON(std::string& out, const fileprovider::Item& item) {
    // The members in the order itemJSON sets them.
    out += "{\"identifier\":";
    appendString(out, item.itemIdentifier().rawValue());
    out += ",\"parentIdentifier\":";
    appendString(out, item.parentItemIdentifier().rawValue());
    out += ",\"filename\":";
    appendString(out, item.filename());
    out += ",\"contentType\":";
    if (const auto type = item.contentType()) {
        appendString(out, type->identifier());
    } else {
        out += "null";
    }
    out += ",\"capabilities\":";
    if (const auto capabilities = item.capabilities()) {
        appendNumber(out, capabilities->rawValue());
    } else {
        out += "null";
    }
    out += ",\"documentSize\":";
    if (const auto size = item.documentSize()) {
        appendNumber(out, *size);
    } else {
        out += "null";
    }
    out += ",\"contentModificationDate\":";
    if (const auto modified = item.contentModificationDate()) {
        appendString(out, orvane::ISO8601String(*modified));
    } else {
        out += "null";
    }
    const auto version = item.itemVersion();
    out += ",\"contentVersion\":";
    appendVersion(out, version ? std::optional(version->contentVersion()) : std::nullopt);
    out += ",\"metadataVersion\":";
    appendVersion(out, version ? std::optional(version->metadataVersion()) : std::nullopt);
    out += ",\"decorations\":";
    const auto decorations = item.decorations();
    if (!decorations || decorations->empty()) {
        out += "[]";
    } else {
        out += Json(*decorations).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += ",\"userInfo\":";
    const auto userInfo = item.userInfo();
    if (!userInfo || userInfo->empty()) {
        out += "{}";
    } else {
        // Builds the whole JSON value to take one member from it, which keeps the conversion of
        // the variant values in itemJSON alone.
        out += itemJSON(item)["userInfo"].dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += "}\n";
}

// An indent of -1 keeps the value on one line. The replace handler puts U+FFFD where a string is
// not valid UTF-8; the default handler would throw.
void printJSON(const Json& json) { printText(json.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n'); }

void printText(const std::string& lines) {
    // Cleared first so that a value left by an earlier call is not reported as the cause. If the
    // stream fails without setting errno, EIO stands in.
    errno = 0;
    std::cout.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    // Without the flush, a failure could surface only after this function had returned as if the
    // text were written.
    std::cout.flush();
    if (!std::cout) {
        // An answer that cannot be written (a full disk, a closed pipe) is
        // not an answer.
        const int cause = errno != 0 ? errno : EIO;
        // Resets the failed state; otherwise a later write would fail at once without being tried.
        std::cout.clear();
        throw foundation::Error(foundation::NSPOSIXErrorDomain, cause,
                                foundation::localizedUserInfo("Cannot write the answer to standard output: " +
                                                              std::generic_category().message(cause)));
    }
}

}  // namespace fileproviderctl
