/*
 * Forwards domain operations to a `SystemConnection` and holds the one connection installed for
 * the process. Static calls fetch the installed connection anew each time, while instance members
 * use the one their manager was built with. Installing another connection therefore redirects
 * later static calls but leaves existing managers on the old one, which they keep alive. Either
 * way a null connection becomes a providerNotFound error, except in the two factories, which
 * answer null.
 */
#include "Platform/FileProvider/Framework/Manager.h"

#include <mutex>

#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/Framework/ServiceConnection.h"

namespace fileprovider {
namespace {

std::mutex installedMutex;
std::shared_ptr<SystemConnection> installed;  // guarded by installedMutex

// The reference is only borrowed. In the static calls the temporary pointer from
// `systemConnection()` lives until the full expression ends, so the connection outlasts the call
// even if another thread replaces it meanwhile; storing the reference would lose that.
SystemConnection& require(const std::shared_ptr<SystemConnection>& system) {
    if (!system) throw fileProviderError(kErrorProviderNotFound);
    return *system;
}

}  // namespace

void Manager::installSystemConnection(std::shared_ptr<SystemConnection> system) {
    std::lock_guard lock(installedMutex);
    installed = std::move(system);
}

std::shared_ptr<SystemConnection> Manager::systemConnection() {
    // The lock covers just the pointer copy, so a slow system call never holds up other threads
    // here.
    std::lock_guard lock(installedMutex);
    return installed;
}

void Manager::connectToSystemService() { installSystemConnection(ServiceConnection::make()); }

void Manager::add(const Domain& domain) { require(systemConnection()).addDomain(domain, std::string()); }

std::optional<std::filesystem::path> Manager::remove(const Domain& domain, DomainRemovalMode mode) {
    return require(systemConnection()).removeDomain(domain, mode);
}

std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> Manager::removeAllDomains() {
    return require(systemConnection()).removeAllDomains();
}

std::vector<Domain> Manager::getDomains() { return require(systemConnection()).domains(); }

void Manager::disconnect(const std::string& reason, DomainDisconnectionOptions options) const {
    require(system_).disconnect(domain_, reason, options);
}

void Manager::reconnect() const { require(system_).reconnect(domain_); }

void Manager::evictItem(const ItemIdentifier& identifier) const { require(system_).evictItem(domain_, identifier); }

void Manager::reimportItems(const ItemIdentifier& below) const { require(system_).reimportItems(domain_, below); }

UbiquitousResourceValues Manager::resourceValuesForUserVisibleFile(const std::filesystem::path& path) {
    return require(systemConnection()).resourceValues(path);
}

std::shared_ptr<Manager> Manager::forDomain(const Domain& domain) {
    // One copy serves both the check and the new manager, so a concurrent install cannot pair the
    // answer of one connection with another.
    auto system = systemConnection();
    if (!system || !system->servesDomain(domain)) return nullptr;
    return std::make_shared<Manager>(domain, std::move(system));
}

std::shared_ptr<Manager> Manager::forApplicationDomain(const Domain& domain) {
    auto system = systemConnection();
    if (!system) return nullptr;
    try {
        // The list is discarded: the call only probes whether the system answers.
        system->domains();
    } catch (const std::exception&) {
        return nullptr;
    }
    return std::make_shared<Manager>(domain, std::move(system));
}

std::filesystem::path Manager::temporaryDirectoryURL() const {
    // A manager constructed directly with a null connection fails here, on use, not at
    // construction.
    return require(system_).temporaryDirectory(domain_);
}

void Manager::signalEnumerator(const ItemIdentifier& container) const {
    require(system_).signalEnumerator(domain_, container);
}

std::filesystem::path Manager::getUserVisibleURL(const ItemIdentifier& identifier) const {
    return require(system_).userVisibleURL(domain_, identifier);
}

void Manager::waitForChangesOnItemsBelowItem(const ItemIdentifier& identifier) const {
    require(system_).waitForChangesOnItemsBelowItem(domain_, identifier);
}

std::pair<ItemIdentifier, std::string> Manager::getIdentifierForUserVisibleFile(
    const std::filesystem::path& path) {
    return require(systemConnection()).identifierForUserVisibleFile(path);
}

}  // namespace fileprovider
