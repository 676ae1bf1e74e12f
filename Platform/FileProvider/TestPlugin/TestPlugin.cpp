// A minimal extension plug-in for the framework's tests: it answers item
// lookups from what it can learn through its own copy of the framework, so
// a test sees that the factory installed the system connection there.
//
//   item(X) for any X: an item named after the manager's temporary
//   directory, parent = the root container; "missing": noSuchItem.
//   enumerator(trash): throws noSuchItem.
#include <filesystem>

#include "Platform/FileProvider/Framework/ExtensionFactory.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/Foundation/Progress.h"

namespace {

using namespace fileprovider;

// Keeps its identifier and name by value, so an item handed out through a shared pointer stays
// usable after the lookup's arguments and the manager are gone. Its parent is fixed: whatever the
// identifier, the item sits at the top.
class NamedItem final : public Item {
public:
    NamedItem(ItemIdentifier identifier, std::string name) : identifier_(std::move(identifier)), name_(std::move(name)) {}
    ItemIdentifier itemIdentifier() const override { return identifier_; }
    ItemIdentifier parentItemIdentifier() const override { return ItemIdentifier::rootContainer(); }
    std::string filename() const override { return name_; }

private:
    ItemIdentifier identifier_;
    std::string name_;
};

// Answers synchronously: each completion runs before the call returns its Progress, so a caller
// must be ready for the answer before it holds the Progress. Fetching, creating, modifying and
// deleting are refused with NSFeatureUnsupportedError through the completion.
class TestExtension final : public ReplicatedExtension {
public:
    explicit TestExtension(const Domain& domain) : domain_(domain) {}

    void invalidate() override {}

    std::shared_ptr<foundation::Progress> item(const ItemIdentifier& identifier, const Request&,
                                               ItemCompletion completion) override {
        auto progress = foundation::Progress::create();
        // Checked before the manager is looked up, so "missing" gives noSuchItem even where no
        // system connection is installed, and the two failures stay distinguishable.
        if (identifier.rawValue() == "missing") {
            completion(nullptr, errorForNonExistentItem(identifier));
            return progress;
        }
        // Null when no installed system serves this domain. That becomes providerNotFound, which
        // tells a test that the connection did not arrive, as opposed to an unknown item.
        auto manager = Manager::forDomain(domain_);
        if (!manager) {
            completion(nullptr, fileProviderError(kErrorProviderNotFound));
            return progress;
        }
        // The whole path serves as the filename, slashes included; ExtensionHostTest compares it
        // with the directory the host's own system reports.
        completion(std::make_shared<NamedItem>(identifier, manager->temporaryDirectoryURL().string()), std::nullopt);
        return progress;
    }

    std::shared_ptr<foundation::Progress> fetchContents(const ItemIdentifier&, const std::optional<ItemVersion>&,
                                                        const Request&, FetchContentsCompletion completion) override {
        completion(std::nullopt, nullptr, foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError));
        return foundation::Progress::create();
    }

    std::shared_ptr<foundation::Progress> createItem(ItemPointer, ItemFields, std::optional<std::filesystem::path>,
                                                     CreateItemOptions, const Request&,
                                                     ItemChangeCompletion completion) override {
        completion(nullptr, {}, false, foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError));
        return foundation::Progress::create();
    }

    std::shared_ptr<foundation::Progress> modifyItem(ItemPointer, const ItemVersion&, ItemFields,
                                                     std::optional<std::filesystem::path>, ModifyItemOptions,
                                                     const Request&, ItemChangeCompletion completion) override {
        completion(nullptr, {}, false, foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError));
        return foundation::Progress::create();
    }

    std::shared_ptr<foundation::Progress> deleteItem(const ItemIdentifier&, const ItemVersion&, DeleteItemOptions,
                                                     const Request&, DeleteItemCompletion completion) override {
        completion(foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError));
        return foundation::Progress::create();
    }

    std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container, const Request&) override {
        // Thrown because this method returns its result directly and has no completion to carry an
        // error. The container is not examined, so asking for the root fails just as the trash
        // does.
        throw errorForNonExistentItem(container);
    }

    // There is nothing to finish, but the completion still has to run or a caller waiting for it
    // would hang.
    void importDidFinish(std::function<void()> completion) override { completion(); }

private:
    // A copy, since item() needs the domain long after the constructor's reference may have ended.
    Domain domain_;
};

}  // namespace

// Placed outside the anonymous namespace: the loader finds the factory by its symbol name, and a
// function with internal linkage could not be found that way.
FILEPROVIDER_EXTENSION_FACTORY(TestExtension)
