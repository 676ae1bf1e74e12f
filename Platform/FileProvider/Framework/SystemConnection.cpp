/*
 * Gives the domain-management calls of SystemConnection a default body that throws the Cocoa
 * feature-unsupported error, so a system that overrides none of them still builds and answers each
 * with a clear failure.
 */
#include "Platform/FileProvider/Framework/SystemConnection.h"

#include "Platform/Foundation/Error.h"

namespace fileprovider {
namespace {

// Being noreturn is what lets the bodies below that promise a value, such as domains(), end
// without a return statement. If it could return, they would run off their end.
[[noreturn]] void unsupported() {
    throw foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError,
                            foundation::localizedUserInfo("Only the file-provider system service manages domains."));
}

}  // namespace

void SystemConnection::addDomain(const Domain&, const std::string&) { unsupported(); }
std::optional<std::filesystem::path> SystemConnection::removeDomain(const Domain&, DomainRemovalMode) { unsupported(); }
std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> SystemConnection::removeAllDomains() {
    unsupported();
}
std::vector<Domain> SystemConnection::domains() { unsupported(); }
void SystemConnection::disconnect(const Domain&, const std::string&, DomainDisconnectionOptions) { unsupported(); }
void SystemConnection::reconnect(const Domain&) { unsupported(); }
void SystemConnection::evictItem(const Domain&, const ItemIdentifier&) { unsupported(); }
void SystemConnection::reimportItems(const Domain&, const ItemIdentifier&) { unsupported(); }
UbiquitousResourceValues SystemConnection::resourceValues(const std::filesystem::path&) { unsupported(); }

}  // namespace fileprovider
