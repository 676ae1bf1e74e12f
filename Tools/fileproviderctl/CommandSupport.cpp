#include "Tools/fileproviderctl/CommandSupport.h"

#include <cerrno>
#include <iostream>

#include "Common/Date.h"
#include "Platform/Foundation/Base64.h"
#include "Platform/FileProvider/System/PluginLoader.h"

namespace fileproviderctl {
namespace {

using fileprovider::ItemIdentifier;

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

ItemIdentifier parseIdentifier(const std::string& text) {
    if (text == "@root") return ItemIdentifier::rootContainer();
    if (text == "@trash") return ItemIdentifier::trashContainer();
    if (text == "@working-set") return ItemIdentifier::workingSet();
    return ItemIdentifier(text);
}

std::filesystem::path extensionPathOf(const Options& options) {
    return options.extension.value_or(defaultExtensionPath());
}

fileprovider::Domain domainOf(const Options& options) { return fileprovider::Domain(*options.domain, *options.domain); }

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
    json["decorations"] = item.decorations().value_or(std::vector<fileprovider::ItemDecoration>{});
    Json userInfo = Json::object();
    for (const auto& [key, value] : item.userInfo().value_or(fileprovider::ItemUserInfo{})) {
        std::visit([&, &key = key](const auto& v) { userInfo[key] = v; }, value);
    }
    json["userInfo"] = std::move(userInfo);
    return json;
}

void printJSON(const Json& json) {
    std::cout << json.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

}  // namespace fileproviderctl
