// The file-provider system as a driver in this process runs it for one
// domain: the domain's folders on disk (DomainStorage), the items it has
// been told about, and the enumerator signals it has received.
//
// Items become known when the driver records what the extension answered
// (`record`); their user-visible place is the chain of their file names up
// to the root of the replicated folder.  The root is always known.  An item
// the system has never been told about has no place (noSuchItem).
//
// THREAD-SAFETY: every member may be called from any thread; the state is
// guarded by one mutex that is never held across a call out.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/FileProvider/Framework/DomainStorage.h"
#include "Platform/FileProvider/Framework/Item.h"
#include "Platform/FileProvider/Framework/SystemConnection.h"

namespace fileprovider {

class LocalSystem final : public SystemConnection {
public:
    // Throws when the domain identifier cannot name a folder.
    explicit LocalSystem(Domain domain);

    const Domain& domain() const { return domain_; }

    // Remembers where the item is (its parent and its name).
    void record(const Item& item);
    // The containers signalled so far, in order.
    std::vector<ItemIdentifier> signalledContainers() const;

    bool servesDomain(const Domain& domain) const override;
    std::filesystem::path temporaryDirectory(const Domain& domain) override;
    void signalEnumerator(const Domain& domain, const ItemIdentifier& container) override;
    std::filesystem::path userVisibleURL(const Domain& domain, const ItemIdentifier& identifier) override;
    std::pair<ItemIdentifier, std::string> identifierForUserVisibleFile(const std::filesystem::path& path) override;
    void waitForChangesOnItemsBelowItem(const Domain& domain, const ItemIdentifier& identifier) override;

private:
    struct Placement {
        ItemIdentifier parent;
        std::string filename;
    };

    void requireDomain(const Domain& domain) const;

    const Domain domain_;
    const DomainStorage storage_;
    mutable std::mutex mutex_;
    std::map<ItemIdentifier, Placement> placements_;   // guarded by mutex_
    std::vector<ItemIdentifier> signalled_;            // guarded by mutex_
};

}  // namespace fileprovider
