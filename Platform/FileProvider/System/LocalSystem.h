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
    enum class Memory { thisProcess, keepKnownItems };

    // Throws when the domain identifier cannot name a folder.
    explicit LocalSystem(Domain domain, Memory memory = Memory::thisProcess);

    const Domain& domain() const { return domain_; }

    // Remembers where the item is (its parent and its name).
    void record(const Item& item);
    // Forgets the item and every item below it.
    void forget(const ItemIdentifier& identifier);
    // Writes the known items when the system keeps them and they changed;
    // throws a foundation::Error when that fails.
    void save();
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
    std::filesystem::path knownItemsFile() const;
    void load();

    const Domain domain_;
    const DomainStorage storage_;
    const Memory memory_;
    mutable std::mutex mutex_;
    std::map<ItemIdentifier, Placement> placements_;   // guarded by mutex_
    std::vector<ItemIdentifier> signalled_;            // guarded by mutex_
    bool changed_ = false;                             // guarded by mutex_; since the last save
};

}  // namespace fileprovider
