// The extension's and the host's handle on one domain of the file-provider
// system.
//
// `Manager::forDomain` gives the manager of a domain the system serves, or
// none.  A process reaches a system only once one has been installed with
// `installSystemConnection`: the plug-in factory does that for an
// extension, the host does it when it connects.  Every member blocks until
// the system has answered and throws a `foundation::Error` on failure; a
// manager whose system went away answers providerNotFound.
//
// In the host, `connectToSystemService()` installs the connection to the
// per-user system service `orvane-fileproviderd` (started when none
// answers); the static domain calls (add, remove, list) then reach it.
//
// EXAMPLE USAGE:
//   auto manager = fileprovider::Manager::forDomain(domain);
//   if (!manager) ...;
//   std::filesystem::path tmp = manager->temporaryDirectoryURL();
//
// THREAD-SAFETY: every member may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/FileProvider/Framework/Domain.h"
#include "Platform/FileProvider/Framework/ItemIdentifier.h"
#include "Platform/FileProvider/Framework/SystemConnection.h"

namespace fileprovider {

class Manager {
public:
    Manager(Domain domain, std::shared_ptr<SystemConnection> system)
        : domain_(std::move(domain)), system_(std::move(system)) {}

    // The system this process talks to; replaces an earlier one.  A null
    // connection disconnects.
    static void installSystemConnection(std::shared_ptr<SystemConnection> system);
    static std::shared_ptr<SystemConnection> systemConnection();

    // Installs the connection to the system service (see above).
    static void connectToSystemService();

    // The manager of `domain`; none when no system is installed or the
    // system does not serve the domain.
    static std::shared_ptr<Manager> forDomain(const Domain& domain);
    // The manager an application uses for a domain of its own, whether or
    // not the system serves it yet (the host asks for it before it adds the
    // domain); none when no system is installed or the system cannot be
    // reached.
    static std::shared_ptr<Manager> forApplicationDomain(const Domain& domain);

    // Domains of this application (see SystemConnection for each).
    static void add(const Domain& domain);
    static std::optional<std::filesystem::path> remove(const Domain& domain, DomainRemovalMode mode);
    // Answers each removed domain's identifier and the folder keeping its
    // dirty contents (none when it had none).
    static std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> removeAllDomains();
    static std::vector<Domain> getDomains();

    const Domain& domain() const { return domain_; }

    std::filesystem::path temporaryDirectoryURL() const;
    void signalEnumerator(const ItemIdentifier& container) const;
    std::filesystem::path getUserVisibleURL(const ItemIdentifier& identifier) const;
    void waitForChangesOnItemsBelowItem(const ItemIdentifier& identifier) const;
    void disconnect(const std::string& reason, DomainDisconnectionOptions options) const;
    void reconnect() const;
    void evictItem(const ItemIdentifier& identifier) const;
    void reimportItems(const ItemIdentifier& below) const;

    // The downloading and uploading state of a file in any replicated folder.
    static UbiquitousResourceValues resourceValuesForUserVisibleFile(const std::filesystem::path& path);

    // The item and domain identifiers of a file in any replicated folder.
    static std::pair<ItemIdentifier, std::string> getIdentifierForUserVisibleFile(
        const std::filesystem::path& path);

private:
    Domain domain_;
    std::shared_ptr<SystemConnection> system_;
};

}  // namespace fileprovider
