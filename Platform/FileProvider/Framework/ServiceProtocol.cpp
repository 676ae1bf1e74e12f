/*
 * Defines the wire side of the service protocol: the method table, the proxy that turns calls into
 * messages, the socket's location and the text form of errors. A client calls the proxy, which
 * sends a selector with its arguments, and the interface maps the same selector to the protocol
 * method. The selector strings therefore stand twice, in ServiceProxy and in xpcInterface(), and
 * must be changed together. Errors cross as JSON text written by encodeError and read back by
 * decodeError.
 */
#include "Platform/FileProvider/Framework/ServiceProtocol.h"

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/XPC/XPCConnection.h"

namespace fileprovider {
namespace {

class ServiceProxy final : public FileProviderServiceProtocol, foundation::XPCRemoteObject {
public:
    using XPCRemoteObject::XPCRemoteObject;

    void addDomain(const std::string& identifier, const std::string& displayName, const std::string& extensionPath,
                   Reply reply) override {
        call("addDomain:displayName:extension:reply:", std::move(reply), identifier, displayName, extensionPath);
    }
    void removeDomain(const std::string& identifier, std::int32_t mode, Reply reply) override {
        call("removeDomain:mode:reply:", std::move(reply), identifier, mode);
    }
    void removeAllDomains(Reply reply) override { call("removeAllDomains:", std::move(reply)); }
    void domains(Reply reply) override { call("domains:", std::move(reply)); }
    void disconnect(const std::string& identifier, const std::string& reason, bool temporary, Reply reply) override {
        call("disconnect:reason:temporary:reply:", std::move(reply), identifier, reason, temporary);
    }
    void reconnect(const std::string& identifier, Reply reply) override {
        call("reconnect:reply:", std::move(reply), identifier);
    }
    void signalEnumerator(const std::string& identifier, const std::string& container, Reply reply) override {
        call("signalEnumerator:container:reply:", std::move(reply), identifier, container);
    }
    void evictItem(const std::string& identifier, const std::string& item, Reply reply) override {
        call("evictItem:item:reply:", std::move(reply), identifier, item);
    }
    void reimportItems(const std::string& identifier, const std::string& item, Reply reply) override {
        call("reimportItems:below:reply:", std::move(reply), identifier, item);
    }
    void userVisibleURL(const std::string& identifier, const std::string& item, Reply reply) override {
        call("userVisibleURL:item:reply:", std::move(reply), identifier, item);
    }
    void identifierForUserVisibleFile(const std::string& path, Reply reply) override {
        call("identifierForUserVisibleFile:reply:", std::move(reply), path);
    }
    void resourceValues(const std::string& path, Reply reply) override {
        call("resourceValues:reply:", std::move(reply), path);
    }
    void temporaryDirectory(const std::string& identifier, Reply reply) override {
        call("temporaryDirectory:reply:", std::move(reply), identifier);
    }
    // The selector is shorter than the method name; it is the selector that has to match the table
    // in xpcInterface().
    void waitForChangesOnItemsBelowItem(const std::string& identifier, const std::string& item,
                                        Reply reply) override {
        call("waitForChanges:below:reply:", std::move(reply), identifier, item);
    }
    void items(const std::string& identifier, const std::string& after, std::int32_t limit, Reply reply) override {
        call("items:after:limit:reply:", std::move(reply), identifier, after, limit);
    }
};

}  // namespace

// Gives the directory without creating it. An unset, empty or relative XDG_RUNTIME_DIR throws
// ENOENT, since a relative path would point to a different place for each working directory. With
// /run/user/1000 the socket path becomes /run/user/1000/Orvane/fileproviderd.socket.
std::filesystem::path systemServiceRuntimeDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') {
        throw foundation::Error(
            foundation::NSPOSIXErrorDomain, ENOENT,
            foundation::localizedUserInfo("XDG_RUNTIME_DIR is not set: the file-provider service has no place "
                                          "for its socket."));
    }
    return std::filesystem::path(runtime) / "Orvane";
}

std::filesystem::path systemServiceSocketPath() { return systemServiceRuntimeDirectory() / "fileproviderd.socket"; }

// Writes domain, code and userInfo as one compact JSON object. The text is never empty, which
// matters because ServiceConnection::request takes an empty error text for success.
std::string encodeError(const foundation::Error& error) {
    nlohmann::json userInfo = nlohmann::json::object();
    for (const auto& [key, value] : error.userInfo()) {
        // Only strings and 64-bit integers cross; entries of other types are left out, so the
        // receiver may see fewer keys than the sender set.
        if (const auto* text = std::get_if<std::string>(&value)) userInfo[key] = *text;
        if (const auto* number = std::get_if<std::int64_t>(&value)) userInfo[key] = *number;
    }
    nlohmann::json json = {{"domain", error.domain()}, {"code", error.code()}, {"userInfo", std::move(userInfo)}};
    // Invalid UTF-8, possible in a message that quotes a file name, is replaced with U+FFFD; the
    // default handler would throw while an error is being reported.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Rebuilds an error from encodeError's text. It does not throw on malformed input but returns the
// invalid-reply error, so a caller has an error to raise in either case.
foundation::Error decodeError(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    // A failed parse gives a discarded value, which is not an object and so ends here too. The
    // code must be a JSON integer: 2 passes, while "2" and 2.0 are refused.
    if (!json.is_object() || !json.contains("domain") || !json["domain"].is_string() || !json.contains("code") ||
        !json["code"].is_number_integer()) {
        return foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSXPCConnectionReplyInvalid);
    }
    foundation::UserInfo userInfo;
    // userInfo is optional, and values of other types are skipped, mirroring what encodeError
    // writes.
    if (auto found = json.find("userInfo"); found != json.end() && found->is_object()) {
        for (const auto& [key, value] : found->items()) {
            if (value.is_string()) userInfo[key] = value.get<std::string>();
            if (value.is_number_integer()) userInfo[key] = value.get<std::int64_t>();
        }
    }
    return foundation::Error(json["domain"].get<std::string>(), json["code"].get<std::int64_t>(),
                             std::move(userInfo));
}

// Ties each selector to its protocol method and names ServiceProxy as the proxy class. A new call
// needs the protocol method, an override in ServiceProxy and an entry here under the identical
// selector.
const foundation::XPCInterface& FileProviderServiceProtocol::xpcInterface() {
    using P = FileProviderServiceProtocol;
    // Built on first use and kept until the program ends, so the returned reference stays valid;
    // the language makes this initialisation safe when several threads arrive at once.
    static const auto interface =
        foundation::XPCInterface::Builder<P>("FileProviderService")
            .method("addDomain:displayName:extension:reply:", &P::addDomain)
            .method("removeDomain:mode:reply:", &P::removeDomain)
            .method("removeAllDomains:", &P::removeAllDomains)
            .method("domains:", &P::domains)
            .method("disconnect:reason:temporary:reply:", &P::disconnect)
            .method("reconnect:reply:", &P::reconnect)
            .method("signalEnumerator:container:reply:", &P::signalEnumerator)
            .method("evictItem:item:reply:", &P::evictItem)
            .method("reimportItems:below:reply:", &P::reimportItems)
            .method("userVisibleURL:item:reply:", &P::userVisibleURL)
            .method("identifierForUserVisibleFile:reply:", &P::identifierForUserVisibleFile)
            .method("resourceValues:reply:", &P::resourceValues)
            .method("temporaryDirectory:reply:", &P::temporaryDirectory)
            .method("waitForChanges:below:reply:", &P::waitForChangesOnItemsBelowItem)
            .method("items:after:limit:reply:", &P::items)
            .proxy<ServiceProxy>();
    return interface;
}

}  // namespace fileprovider
