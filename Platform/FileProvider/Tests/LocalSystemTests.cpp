/*
 * Tests where a domain's files live and how the in-process system maps items to user-visible paths
 * and back. Items are recorded with a parent and a name; a path comes from following parents up to
 * the root, and an identifier from following names down from it. Each test opens a private data
 * home before it touches storage, so the folders land there. The manager test also changes the
 * process-wide system connection and clears it again at its end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Platform/FileProvider/Framework/DomainStorage.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/Framework/Manager.h"
#include "Platform/FileProvider/System/LocalSystem.h"
#include "TestSupport.h"

namespace fileprovider {
namespace {

// An item reduced to its place in the tree. The strings are taken unchecked, which lets a test
// record parents that form a cycle or a name such as "..".
class Placed final : public Item {
public:
    Placed(std::string id, std::string parent, std::string name)
        : id_(std::move(id)), parent_(std::move(parent)), name_(std::move(name)) {}
    ItemIdentifier itemIdentifier() const override { return id_; }
    ItemIdentifier parentItemIdentifier() const override { return parent_; }
    std::string filename() const override { return name_; }

private:
    ItemIdentifier id_, parent_;
    std::string name_;
};

const std::string kRoot(kRootContainerRawValue);

TEST(DomainStorageTest, FoldersAreUnderTheDataHomeAndPrivate) {
    testing::PrivateDataHome home;
    DomainStorage storage(Domain("127.0.0.1:8080", "Orvane"));
    const auto tmp = storage.temporaryDirectory();
    // The "Orvane" folder does not come from the display name: other tests build the storage with
    // an empty name and reach the same place. The identifier alone separates domains.
    EXPECT_EQ(tmp, home.root() / "Orvane" / "FileProvider" / "127.0.0.1:8080" / "Temporary");
    struct stat info{};
    ASSERT_EQ(::stat(tmp.c_str(), &info), 0);
    // The mask keeps the nine permission bits; 0700 leaves group and others without access.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(storage.userVisibleRoot().filename(), "Files");
}

TEST(DomainStorageTest, IdentifiersThatCouldLeaveTheStorageAreRefused) {
    testing::PrivateDataHome home;
    // The identifier becomes one path component. An empty one or "." would name the parent folder
    // itself, ".." the folder above, and a slash would add levels.
    for (const char* identifier : {"", ".", "..", "a/b", "../x"}) {
        EXPECT_THROW(DomainStorage(Domain(identifier, "")), foundation::Error) << identifier;
    }
    // The length is given because a plain C string would end at the NUL and pass the valid
    // identifier "a".
    EXPECT_THROW(DomainStorage(Domain(std::string("a\0b", 3), "")), foundation::Error);
}

TEST(LocalSystemTest, UserVisiblePlacesFollowRecordedParents) {
    testing::PrivateDataHome home;
    const Domain domain("host", "Orvane");
    LocalSystem system(domain);
    system.record(Placed("01", kRoot, "My Folder"));
    system.record(Placed("42", "01", "a.txt"));
    const auto root = system.userVisibleURL(domain, ItemIdentifier::rootContainer());
    // Built upwards: 42 lies in 01, 01 lies in the root, which gives root / "My Folder" / "a.txt".
    EXPECT_EQ(system.userVisibleURL(domain, ItemIdentifier("42")), root / "My Folder" / "a.txt");

    const auto [identifier, domainIdentifier] = system.identifierForUserVisibleFile(root / "My Folder" / "a.txt");
    EXPECT_EQ(identifier, ItemIdentifier("42"));
    EXPECT_EQ(domainIdentifier, "host");
    EXPECT_EQ(system.identifierForUserVisibleFile(root).first, ItemIdentifier::rootContainer());
    // This path begins with the root's text but leaves it through "..", so comparing prefixes
    // would not be enough.
    EXPECT_THROW(system.identifierForUserVisibleFile(root / ".." / "elsewhere"), foundation::Error);
    EXPECT_THROW(system.identifierForUserVisibleFile(root / "Nothing"), foundation::Error);
}

TEST(LocalSystemTest, UnknownCyclicOrUnplaceableItemsHaveNoPlace) {
    testing::PrivateDataHome home;
    const Domain domain("host", "Orvane");
    LocalSystem system(domain);
    // a and b are each other's parent, so following parents never reaches the root; the lookup has
    // to end with an error and not loop. The item named ".." does reach the root, but its path
    // would step out of it.
    system.record(Placed("a", "b", "A"));
    system.record(Placed("b", "a", "B"));
    system.record(Placed("up", kRoot, ".."));
    for (const char* identifier : {"unknown", "a", "up"}) {
        try {
            system.userVisibleURL(domain, ItemIdentifier(identifier));
            ADD_FAILURE() << identifier;
        } catch (const foundation::Error& error) {
            EXPECT_TRUE(error.is(foundation::NSFileProviderErrorDomain, kErrorNoSuchItem)) << identifier;
        }
    }
}

TEST(ManagerTest, ManagersExistOnlyForDomainsTheInstalledSystemServes) {
    testing::PrivateDataHome home;
    const Domain domain("host", "Orvane");
    // The connection is shared by the whole process. Clearing it first makes the null check
    // independent of earlier tests, and clearing it last keeps this system from leaking into later
    // ones.
    Manager::installSystemConnection(nullptr);
    EXPECT_EQ(Manager::forDomain(domain), nullptr);

    auto system = std::make_shared<LocalSystem>(domain);
    Manager::installSystemConnection(system);
    // The display name matches and the identifier does not, so no manager is given.
    EXPECT_EQ(Manager::forDomain(Domain("other", "Orvane")), nullptr);
    auto manager = Manager::forDomain(domain);
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(manager->temporaryDirectoryURL()));
    manager->signalEnumerator(ItemIdentifier::workingSet());
    EXPECT_EQ(system->signalledContainers(), std::vector<ItemIdentifier>{ItemIdentifier::workingSet()});
    Manager::installSystemConnection(nullptr);
}

}  // namespace
}  // namespace fileprovider
