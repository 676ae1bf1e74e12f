// A process's connection to the per-user file-provider system service
// `orvane-fileproviderd`, as the system connection its managers use.
//
// The service is reached on its socket (systemServiceSocketPath()) through
// XPC.  When nothing answers there, the connection starts the service -- a
// detached process of its own, found as $ORVANE_FILEPROVIDERD, else beside
// this program (the installation folder of XPCServiceDirectory), else where
// the build put it -- and waits for it to listen, as a system starts a
// service on demand.  A service that went away is reached again (started
// again when needed) by the next call.  The service must run as this user;
// another user's socket is never talked to.
//
// Every call blocks until the service has answered and throws the
// `foundation::Error` it answered with; a service that cannot be started
// gives providerNotFound, one that went away in the middle of a call the
// Cocoa NSXPCConnectionInvalid error.
//
// THREAD-SAFETY: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/FileProvider/Framework/ServiceProtocol.h"
#include "Platform/FileProvider/Framework/SystemConnection.h"

namespace foundation {
class XPCConnection;
}

namespace fileprovider {

class ServiceConnection final : public SystemConnection {
public:
    static std::shared_ptr<ServiceConnection> make() { return std::make_shared<ServiceConnection>(); }
    ~ServiceConnection() override;

    bool servesDomain(const Domain& domain) const override;
    std::filesystem::path temporaryDirectory(const Domain& domain) override;
    void signalEnumerator(const Domain& domain, const ItemIdentifier& container) override;
    std::filesystem::path userVisibleURL(const Domain& domain, const ItemIdentifier& identifier) override;
    std::pair<ItemIdentifier, std::string> identifierForUserVisibleFile(const std::filesystem::path& path) override;
    void waitForChangesOnItemsBelowItem(const Domain& domain, const ItemIdentifier& identifier) override;

    void addDomain(const Domain& domain, const std::string& extensionPath) override;
    std::optional<std::filesystem::path> removeDomain(const Domain& domain, DomainRemovalMode mode) override;
    std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> removeAllDomains() override;
    std::vector<Domain> domains() override;
    void disconnect(const Domain& domain, const std::string& reason, DomainDisconnectionOptions options) override;
    void reconnect(const Domain& domain) override;
    void evictItem(const Domain& domain, const ItemIdentifier& identifier) override;
    void reimportItems(const Domain& domain, const ItemIdentifier& identifier) override;
    UbiquitousResourceValues resourceValues(const std::filesystem::path& path) override;

    // Signals `container` as signalEnumerator() does and answers what made
    // the pass it waited for fail (not signed in, the service unreachable,
    // a timeout), or none when it ran or was put off.
    std::optional<foundation::Error> signalEnumeratorReportingPass(const Domain& domain,
                                                                   const ItemIdentifier& container);
    // The domains as the service lists them (see FileProviderServiceProtocol).
    nlohmann::json domainRecords();
    // The service's item table of a domain, ordered by identifier.
    std::vector<nlohmann::json> items(const std::string& domainIdentifier);

private:
    using Send = std::function<void(FileProviderServiceProtocol&, FileProviderServiceProtocol::Reply)>;
    nlohmann::json request(const Send& send) const;
    // The open connection, or a new one; `idleFor` is how long the open one
    // was not used (zero for a new one).
    std::shared_ptr<foundation::XPCConnection> connection(std::chrono::steady_clock::duration* idleFor = nullptr) const;

    mutable std::mutex mutex_;
    mutable std::shared_ptr<foundation::XPCConnection> connection_;  // guarded by mutex_
    // When connection_ was last used, by this client's clock.
    mutable std::chrono::steady_clock::time_point lastUsed_;  // guarded by mutex_
};

}  // namespace fileprovider
