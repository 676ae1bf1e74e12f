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

}  // namespace fileprovider
