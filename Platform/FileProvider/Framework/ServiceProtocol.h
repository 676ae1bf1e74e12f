// What travels between the file-provider system service
// (`orvane-fileproviderd`) and its clients: the XPC protocol the service
// exports, where its socket is, and how results and errors are written.
//
// Every message names a domain by its identifier (where it concerns one)
// and expects one reply of two texts: the result as JSON (empty for none)
// and the error as JSON (empty on success; see `encodeError`).
//
// THREAD-SAFETY: the functions are pure; the interface is immutable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/XPC/XPCInterface.h"

namespace fileprovider {

inline constexpr const char* kSystemServiceExecutable = "orvane-fileproviderd";

// $XDG_RUNTIME_DIR/Orvane, the service's private folder for its socket and
// lock; throws an NSPOSIXErrorDomain error when XDG_RUNTIME_DIR is unset or
// not absolute.
std::filesystem::path systemServiceRuntimeDirectory();
std::filesystem::path systemServiceSocketPath();  // .../fileproviderd.socket

// {"domain", "code", "description", "userInfo": {string values}}
std::string encodeError(const foundation::Error& error);
// The error `text` describes; a text that is not such JSON becomes a
// Cocoa NSXPCConnectionReplyInvalid error.
foundation::Error decodeError(const std::string& text);

class FileProviderServiceProtocol {
public:
    using Reply = std::function<void(std::string result, std::string error)>;

    virtual ~FileProviderServiceProtocol() = default;

    virtual void addDomain(const std::string& identifier, const std::string& displayName,
                           const std::string& extensionPath, Reply reply) = 0;
    // result {"preserved": path or null}
    virtual void removeDomain(const std::string& identifier, std::int32_t mode, Reply reply) = 0;
    // result [{"identifier", "preserved"}]
    virtual void removeAllDomains(Reply reply) = 0;
    // result [{"identifier", "displayName", "disconnected", "reason", "temporary", "userVisibleRoot"}]
    virtual void domains(Reply reply) = 0;
    virtual void disconnect(const std::string& identifier, const std::string& reason, bool temporary,
                            Reply reply) = 0;
    virtual void reconnect(const std::string& identifier, Reply reply) = 0;
    // Answers once the enumeration the signal asked for has run (or was
    // put off: the domain is disconnected, or the service unreachable);
    // result {"passFailure": error as encodeError gives it} when that
    // enumeration failed, none when it ran or was put off.
    virtual void signalEnumerator(const std::string& identifier, const std::string& container, Reply reply) = 0;
    virtual void evictItem(const std::string& identifier, const std::string& item, Reply reply) = 0;
    virtual void reimportItems(const std::string& identifier, const std::string& item, Reply reply) = 0;
    // result {"path"}
    virtual void userVisibleURL(const std::string& identifier, const std::string& item, Reply reply) = 0;
    // result {"identifier", "domain"}
    virtual void identifierForUserVisibleFile(const std::string& path, Reply reply) = 0;
    // result {"isDirectory", "downloadingStatus", "isUploaded", "isUploading"}
    virtual void resourceValues(const std::string& path, Reply reply) = 0;
    // result {"path"}
    virtual void temporaryDirectory(const std::string& identifier, Reply reply) = 0;
    virtual void waitForChangesOnItemsBelowItem(const std::string& identifier, const std::string& item,
                                                Reply reply) = 0;
    // result {"items": [item objects, by identifier, after `after`], "more": bool}
    virtual void items(const std::string& identifier, const std::string& after, std::int32_t limit,
                       Reply reply) = 0;

    static const foundation::XPCInterface& xpcInterface();
};

}  // namespace fileprovider
