// What a `Manager` asks of the file-provider system.
//
// The system that serves a domain (the service that keeps the replicated
// folder, or the command-line driver) implements this and hands it to the
// extension through the plug-in factory, or installs it in a host process.
// Every call may block; a failure is thrown as a `foundation::Error`.
//
// THREAD-SAFETY: implementations are called from any thread at once.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "Platform/FileProvider/Framework/Domain.h"
#include "Platform/FileProvider/Framework/ItemIdentifier.h"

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
};

}  // namespace fileprovider
