/*
 * Keeps a table of known items, each with its parent and file name, and turns identifiers into
 * paths and paths into identifiers by walking that table. The table is filled by load() at
 * construction, then changed by record() and forget(), which note the change so that save() can
 * skip needless writes. userVisibleURL() climbs from an item to the root, and
 * identifierForUserVisibleFile() goes down from the root, so the two are inverses as long as
 * siblings have different names. The methods that take a domain first check that it is the one
 * this object serves. The lock is released before the known items are written to disk.
 */
#include "Platform/FileProvider/System/LocalSystem.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/FileProvider/Framework/FileProviderError.h"

namespace fileprovider {
namespace {

// A file name the system can place: one path component.
bool isPlaceableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

LocalSystem::LocalSystem(Domain domain, Memory memory)
    : domain_(std::move(domain)), storage_(domain_), memory_(memory) {
    // No lock is taken for this call, because no other thread can hold the object while its
    // constructor runs.
    if (memory_ == Memory::keepKnownItems) load();
}

void LocalSystem::record(const Item& item) {
    const ItemIdentifier identifier = item.itemIdentifier();
    // The root has no placement. The climb in userVisibleURL() stops at it without a lookup, so a
    // stored entry would serve nothing.
    if (identifier == ItemIdentifier::rootContainer()) return;
    std::lock_guard lock(mutex_);
    // Recording a known item again overwrites its placement, which is how a move or a rename
    // arrives here. The items below it need no update, since they refer to it by identifier and
    // not by path.
    placements_.insert_or_assign(identifier, Placement{item.parentItemIdentifier(), item.filename()});
    changed_ = true;
}

void LocalSystem::forget(const ItemIdentifier& identifier) {
    std::lock_guard lock(mutex_);
    // The map is ordered by identifier and not by depth, so one pass may meet a grandchild before
    // its parent is marked. The passes repeat until one adds nothing. The set refuses an
    // identifier it already holds, so a cycle of parents ends the loop too.
    std::set<ItemIdentifier> gone{identifier};
    // Below the item: every item whose parent is gone, until none is added.
    for (bool added = true; added;) {
        added = false;
        for (const auto& [child, placement] : placements_) {
            if (gone.contains(placement.parent) && gone.insert(child).second) added = true;
        }
    }
    // The erase stands left of the || so that it runs for each item. With changed_ first, a true
    // value would skip the erase and leave the entry in the table.
    for (const auto& item : gone) changed_ = placements_.erase(item) > 0 || changed_;
}

std::filesystem::path LocalSystem::knownItemsFile() const { return storage_.directory() / "KnownItems.json"; }

void LocalSystem::load() {
    std::ifstream in(knownItemsFile());
    // A file that cannot be opened, as on a first run, leaves the table empty and is no error.
    if (!in) return;
    try {
        const auto json = nlohmann::json::parse(in);
        for (const auto& entry : json.at("items")) {
            placements_.insert_or_assign(ItemIdentifier(entry.at("id").get<std::string>()),
                                         Placement{ItemIdentifier(entry.at("parent").get<std::string>()),
                                                   entry.at("filename").get<std::string>()});
        }
    } catch (const nlohmann::json::exception&) {
        // What was kept cannot be read: the system starts knowing nothing.
        placements_.clear();
    }
}

void LocalSystem::save() {
    if (memory_ != Memory::keepKnownItems) return;
    nlohmann::json items = nlohmann::json::array();
    {
        // The lock covers the copy into JSON and the reset of the flag together. A record() that
        // comes during the write sets the flag again and is taken up by the next save().
        std::lock_guard lock(mutex_);
        if (!changed_) return;
        for (const auto& [identifier, placement] : placements_) {
            items.push_back({{"id", identifier.rawValue()},
                             {"parent", placement.parent.rawValue()},
                             {"filename", placement.filename}});
        }
        changed_ = false;
    }
    storage_.userVisibleRoot();  // makes the domain's folder when missing
    const auto file = knownItemsFile();
    // The new text goes to a file in the same folder, so that the rename below can replace the old
    // one in a single step and a reader finds either the old or the new list. The process number
    // keeps two processes from writing to the same temporary file.
    const auto temporary = file.parent_path() / (file.filename().string() + "." + std::to_string(::getpid()) + ".new");
    {
        std::ofstream out(temporary, std::ios::trunc);
        // File names may hold bytes that are not valid UTF-8. The replace handler substitutes
        // them, where the default handler would throw.
        out << nlohmann::json{{"items", std::move(items)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Closing flushes the buffer, so a full disk may show only here. The stream is therefore
        // tested after the close and not before.
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            throw foundation::Error(foundation::NSPOSIXErrorDomain, EIO,
                                    foundation::localizedUserInfo("The known items cannot be written."));
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw foundation::Error(foundation::NSPOSIXErrorDomain, EIO,
                                foundation::localizedUserInfo("The known items cannot be written."));
    }
}

std::vector<ItemIdentifier> LocalSystem::signalledContainers() const {
    std::lock_guard lock(mutex_);
    return signalled_;
}

bool LocalSystem::servesDomain(const Domain& domain) const { return domain.identifier() == domain_.identifier(); }

// Domains are compared by identifier alone, so a domain with another display name still passes.
void LocalSystem::requireDomain(const Domain& domain) const {
    if (!servesDomain(domain)) throw fileProviderError(kErrorProviderNotFound);
}

std::filesystem::path LocalSystem::temporaryDirectory(const Domain& domain) {
    requireDomain(domain);
    return storage_.temporaryDirectory();
}

void LocalSystem::signalEnumerator(const Domain& domain, const ItemIdentifier& container) {
    requireDomain(domain);
    std::lock_guard lock(mutex_);
    signalled_.push_back(container);
}

// Collects names from the item upwards and appends them in reverse. For a file x.txt in a folder
// Docs below the root, names becomes x.txt, Docs and the result is root/Docs/x.txt. The root
// itself gives no names and yields the folder's own path.
std::filesystem::path LocalSystem::userVisibleURL(const Domain& domain, const ItemIdentifier& identifier) {
    requireDomain(domain);
    std::vector<std::string> names;
    {
        std::lock_guard lock(mutex_);
        std::set<ItemIdentifier> seen;  // a recorded cycle must not loop forever
        ItemIdentifier current = identifier;
        while (current != ItemIdentifier::rootContainer()) {
            auto found = placements_.find(current);
            // The climb fails on an unknown ancestor, on an item met twice, and on a name that
            // would not stay a single path component, such as "..". The error names the item asked
            // for, not the ancestor that stopped the climb.
            if (found == placements_.end() || !seen.insert(current).second ||
                !isPlaceableName(found->second.filename)) {
                throw errorForNonExistentItem(identifier);
            }
            names.push_back(found->second.filename);
            current = found->second.parent;
        }
    }
    std::filesystem::path path = storage_.userVisibleRoot();
    for (auto name = names.rbegin(); name != names.rend(); ++name) path /= *name;
    return path;
}

std::pair<ItemIdentifier, std::string> LocalSystem::identifierForUserVisibleFile(const std::filesystem::path& path) {
    const std::filesystem::path root = storage_.userVisibleRoot();
    // This works on the text of the paths and does not look at the disk or follow links. The
    // result is empty when the two cannot be related, such as a relative path against an absolute
    // root, and begins with ".." when the path lies outside.
    const std::filesystem::path relative = path.lexically_normal().lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
        throw foundation::Error(foundation::NSCocoaErrorDomain, 4,
                                foundation::localizedUserInfo("The file is not in a replicated folder."));
    }
    ItemIdentifier current = ItemIdentifier::rootContainer();
    std::lock_guard lock(mutex_);
    for (const auto& component : relative) {
        // The root folder itself compares as ".", so the loop changes nothing and the root
        // container is returned.
        if (component == ".") continue;
        // Each component scans the whole table, so the cost is path depth times known items. If
        // two siblings share a name, the one whose identifier sorts first is taken.
        const auto child = std::find_if(placements_.begin(), placements_.end(), [&](const auto& entry) {
            return entry.second.parent == current && entry.second.filename == component.string();
        });
        if (child == placements_.end()) {
            throw foundation::Error(foundation::NSCocoaErrorDomain, 4,
                                    foundation::localizedUserInfo("No item is known at this place."));
        }
        current = child->first;
    }
    return {current, domain_.identifier()};
}

void LocalSystem::waitForChangesOnItemsBelowItem(const Domain& domain, const ItemIdentifier&) {
    // The driver holds no local changes of its own: there is nothing to wait for.
    requireDomain(domain);
}

}  // namespace fileprovider
