// The authentication sheet of a domain whose extension refused for want of
// the user: the system's UI process shows the domain's action extension.
#include <iostream>

#include "Platform/FileProvider/System/ServiceRuntime.h"

namespace fileprovider {

using namespace service;

namespace {

constexpr const char* kActionExtensionFileName = "libOrvaneFileProviderAction.so";

}  // namespace

void FileProviderService::presentAuthentication(const std::shared_ptr<Runtime>& runtime,
                                                const foundation::Error& error) {
    const std::string domain = runtime->domain.identifier();
    std::filesystem::path plugin = options_.defaultActionExtension;
    {
        std::lock_guard lock(runtime->mutex);
        if (!runtime->record.extensionPath.empty()) {
            const auto beside = std::filesystem::path(runtime->record.extensionPath).parent_path() / kActionExtensionFileName;
            std::error_code ignored;
            if (std::filesystem::exists(beside, ignored)) plugin = beside;
        }
    }
    std::optional<std::string> notShown;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        if (!sheets_) {
            notShown = "no UI program is set";
        } else if (auto reason = ActionUserInterface::unavailableReason()) {
            notShown = *reason;
        } else if (plugin.empty()) {
            notShown = "no action extension is set";
        } else {
            sheets_->present(domain, plugin, error, [domain](const ActionOutcome& outcome) {
                std::cerr << "orvane-fileproviderd: the authentication sheet of " << domain
                          << " ended: " << outcome.describe() << '\n';
            });
            return;
        }
        // Once per domain, not at every pass.
        if (!sheetsNotShownTold_.insert(domain).second) return;
    }
    std::cerr << "orvane-fileproviderd: the authentication sheet of " << domain << " is not shown: " << *notShown
              << '\n';
}

}  // namespace fileprovider
