// What a `Manager` asks of the file-provider system.
//
// The system that serves a domain (the service that keeps the replicated
// folder, or the command-line driver) implements this and hands it to the
// extension through the plug-in factory, or installs it in a host process.
// Every call may block; a failure is thrown as a `foundation::Error`.  The
// domain calls below the first group are answered by the system service
// only; other systems answer them with the Cocoa "feature unsupported"
// error.
//
// THREAD-SAFETY: implementations are called from any thread at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/FileProvider/Framework/Domain.h"
#include "Platform/FileProvider/Framework/DomainRemovalMode.h"
#include "Platform/FileProvider/Framework/ItemIdentifier.h"
#include "Platform/FileProvider/Framework/ResourceValues.h"

namespace fileprovider {

class SystemConnection {
public:
    virtual ~SystemConnection() = default;

    // Whether the system serves this domain.
    virtual bool servesDomain(const Domain& domain) const = 0;
    // A private, existing folder for the extension's temporary files.
    virtual std::filesystem::path temporaryDirectory(const Domain& domain) = 0;
    // Asks the system to call the enumerator of `container` for its changes.
    virtual void signalEnumerator(const Domain& domain, const ItemIdentifier& container) = 0;
    // Where the user sees the item in the replicated folder.
    virtual std::filesystem::path userVisibleURL(const Domain& domain, const ItemIdentifier& identifier) = 0;
    // The item at a place in a replicated folder, and the identifier of its
    // domain.
    virtual std::pair<ItemIdentifier, std::string> identifierForUserVisibleFile(
        const std::filesystem::path& path) = 0;
    // Returns once the changes the system holds below the item have been
    // handed to the extension.
    virtual void waitForChangesOnItemsBelowItem(const Domain& domain, const ItemIdentifier& identifier) = 0;

    // --- domains, answered by the system service ---
    // Adds the domain, served by the extension plug-in at `extensionPath`
    // (empty: the service's own default).  Adding a domain that exists
    // changes nothing.
    virtual void addDomain(const Domain& domain, const std::string& extensionPath);
    // Removes the domain; with preserveDirtyUserData the answer is the folder
    // that keeps the contents of its dirty items (none when it had none).
    virtual std::optional<std::filesystem::path> removeDomain(const Domain& domain, DomainRemovalMode mode);
    // Removes every domain, keeping dirty user data as preserveDirtyUserData
    // does; answers each removed domain's identifier and its folder.
    virtual std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> removeAllDomains();
    // The domains, in the order they were added, with their connection state.
    virtual std::vector<Domain> domains();
    virtual void disconnect(const Domain& domain, const std::string& reason, DomainDisconnectionOptions options);
    virtual void reconnect(const Domain& domain);
    // Drops the local contents of an item; refused (unsyncedEdits) while it
    // has changes not yet handed to the extension.
    virtual void evictItem(const Domain& domain, const ItemIdentifier& identifier);
    // Asks the extension again for the item (importing it, and the folders
    // above it, when the system does not hold them yet) and for everything
    // below it.
    virtual void reimportItems(const Domain& domain, const ItemIdentifier& identifier);
    // The downloading and uploading state of a file in a replicated folder.
    virtual UbiquitousResourceValues resourceValues(const std::filesystem::path& path);
};

}  // namespace fileprovider
