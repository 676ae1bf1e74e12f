#include "Platform/FileProvider/System/ExtensionHost.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/System/PluginLoader.h"
#include "Platform/Foundation/Progress.h"

namespace fileprovider {
namespace {

// One answer, handed from the extension's thread to the waiting caller.
template <typename Value>
class Answer {
public:
    void set(Value value) {
        {
            std::lock_guard lock(mutex_);
            if (value_) return;
            value_ = std::move(value);
        }
        ready_.notify_all();
    }

    std::optional<Value> wait(ExtensionHost::Timeout timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return value_.has_value(); });
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Value> value_;
};

foundation::Error timedOut(const char* what) {
    return foundation::Error(foundation::NSFileProviderErrorDomain, kErrorServerUnreachable,
                             foundation::localizedUserInfo(std::string("The extension did not answer the ") + what +
                                                           " request in time."));
}

using ChangeAnswer = Answer<std::pair<ExtensionHost::ItemChange, OptionalError>>;

// Waits for a create or modify answer; records the item it hands back.
ExtensionHost::ItemChange awaitChange(ChangeAnswer& answer, const std::shared_ptr<foundation::Progress>& progress,
                                      ExtensionHost::Timeout timeout, const char* what, LocalSystem& system) {
    auto result = answer.wait(timeout);
    if (!result) {
        if (progress) progress->cancel();
        throw timedOut(what);
    }
    if (result->second) throw *result->second;
    if (result->first.item) system.record(*result->first.item);
    return result->first;
}

}  // namespace

ExtensionHost::ExtensionHost(const Domain& domain, const std::filesystem::path& pluginPath)
    : system_(std::make_shared<LocalSystem>(domain)) {
    ExtensionContext context{kExtensionContractVersion, domain, system_};
    extension_ = PluginLoader::createExtension(pluginPath, context);
}

ExtensionHost::~ExtensionHost() {
    if (extension_) extension_->invalidate();
}

ItemPointer ExtensionHost::item(const ItemIdentifier& identifier, Timeout timeout) {
    using Result = std::pair<ItemPointer, OptionalError>;
    auto answer = std::make_shared<Answer<Result>>();
    // The progress is kept until the answer is in, as the system keeps it.
    auto progress = extension_->item(identifier, Request(), [answer](ItemPointer item, OptionalError error) {
        answer->set({std::move(item), std::move(error)});
    });
    auto result = answer->wait(timeout);
    if (!result) {
        if (progress) progress->cancel();
        throw timedOut("item");
    }
    if (result->second) throw *result->second;
    if (!result->first) {
        throw foundation::Error(foundation::NSFileProviderErrorDomain, kErrorServerUnreachable,
                                foundation::localizedUserInfo("The extension answered with neither an item nor an error."));
    }
    system_->record(*result->first);
    return result->first;
}

ItemPointer ExtensionHost::locate(const ItemIdentifier& identifier, Timeout timeout) {
    if (identifier == ItemIdentifier::rootContainer()) return item(identifier, timeout);
    const ItemPointer found = item(identifier, timeout);
    // A bounded walk: a chain longer than this cannot be a real tree.
    constexpr int kMaximumDepth = 256;
    ItemIdentifier parent = found->parentItemIdentifier();
    for (int depth = 0; parent != ItemIdentifier::rootContainer(); ++depth) {
        if (depth == kMaximumDepth) {
            throw foundation::Error(foundation::NSFileProviderErrorDomain, kErrorNoSuchItem,
                                    foundation::localizedUserInfo("The item's folders do not lead to the root."));
        }
        parent = item(parent, timeout)->parentItemIdentifier();
    }
    return found;
}

ExtensionHost::ItemChange ExtensionHost::createItem(ItemPointer itemTemplate, ItemFields fields,
                                                    std::optional<std::filesystem::path> contents,
                                                    CreateItemOptions options, Timeout timeout) {
    auto answer = std::make_shared<ChangeAnswer>();
    auto progress = extension_->createItem(
        std::move(itemTemplate), fields, std::move(contents), options, Request(),
        [answer](ItemPointer item, ItemFields pending, bool fetch, OptionalError error) {
            answer->set({ItemChange{std::move(item), pending, fetch}, std::move(error)});
        });
    return awaitChange(*answer, progress, timeout, "create", *system_);
}

ExtensionHost::ItemChange ExtensionHost::modifyItem(ItemPointer item, const ItemVersion& baseVersion,
                                                    ItemFields changedFields,
                                                    std::optional<std::filesystem::path> contents,
                                                    ModifyItemOptions options, Timeout timeout) {
    auto answer = std::make_shared<ChangeAnswer>();
    auto progress = extension_->modifyItem(
        std::move(item), baseVersion, changedFields, std::move(contents), options, Request(),
        [answer](ItemPointer changed, ItemFields pending, bool fetch, OptionalError error) {
            answer->set({ItemChange{std::move(changed), pending, fetch}, std::move(error)});
        });
    return awaitChange(*answer, progress, timeout, "modify", *system_);
}

void ExtensionHost::deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                               DeleteItemOptions options, Timeout timeout) {
    auto answer = std::make_shared<Answer<OptionalError>>();
    auto progress = extension_->deleteItem(identifier, baseVersion, options, Request(),
                                           [answer](OptionalError error) { answer->set(std::move(error)); });
    auto result = answer->wait(timeout);
    if (!result) {
        if (progress) progress->cancel();
        throw timedOut("delete");
    }
    if (*result) throw **result;
}

}  // namespace fileprovider
