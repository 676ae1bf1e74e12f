#include "OrvaneFileProvider/Extension.h"

#include <chrono>

#include "Common/Bundle.h"
#include "Common/OAuthManager.h"
#include "Common/OAuthRefresher.h"
#include "Common/SharedContainerDefaults.h"
#include "OrvaneFileProvider/Enumerator/ItemEnumerator.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/Foundation/NumberFormatting.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/URLSession.h"

namespace orvane {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A value of the shared defaults, or none when the store cannot be read:
// the callers treat an unreadable value as an absent one.
template <typename Read>
auto readDefault(Read read) -> decltype(read()) {
    try {
        return read();
    } catch (...) {
        return std::nullopt;
    }
}

void logSuppressedCompletion(const std::weak_ptr<Extension>& extension, const std::string& identifier) {
    if (auto strong = extension.lock()) {
        strong->logger().debug("completion suppressed (already fired): id=" + identifier);
    }
}

Extension::Extension(const fileprovider::Domain& domain) : logger_("Extension"), domain_(domain) {
    // The plug-in runs in the process of whatever loaded it: it names itself
    // (its log file, its decorations) before anything else.
    Bundle::setIdentifier(Bundle::fileProviderIdentifier);
    logger_.info("domain: " + domain_.identifier());
    const auto start = std::chrono::steady_clock::now();

    // An unreadable store is no signed-in user either: the extension refuses
    // rather than fail its creation.
    try {
        user_ = sharedContainerDefaults().currentUser();
    } catch (...) {
        user_.reset();
    }
    if (!user_) {
        refuse("Could not get current user", fileprovider::fileProviderError(fileprovider::kErrorNotAuthenticated));
        return;
    }
    if (const auto device = readDefault([] { return sharedContainerDefaults().deviceIdentifier(); })) {
        WebConnection::setDeviceDigest(device->digest);
        WebConnection::setDeviceUUID(device->uuid);
    }
    const auto unreachable = fileprovider::fileProviderError(fileprovider::kErrorServerUnreachable);
    manager_ = fileprovider::Manager::forDomain(domain_);
    if (!manager_) {
        refuse("Could not get manager", unreachable);
        return;
    }
    try {
        tempDir_ = manager_->temporaryDirectoryURL();
    } catch (...) {
        refuse("Failed to get temporary directory " +
                   foundation::toError(std::current_exception()).localizedDescription(),
               unreachable);
        return;
    }
    try {
        backend_ = OrvaneBackend::forDomain(domain_.identifier());
    } catch (...) {
        refuse(foundation::toError(std::current_exception()).localizedDescription(), unreachable);
        return;
    }
    // A credential is only sent to the host that issued it: signed in to
    // another host is, for this domain, signed in to none.
    if (const auto credential = OAuthManager::shared().credential();
        credential && credential->host && *credential->host != domain_.identifier()) {
        refuse("Signed in to another host: " + *credential->host,
               fileprovider::fileProviderError(fileprovider::kErrorNotAuthenticated));
        return;
    }
    connection_ = std::make_shared<WebConnection>(*backend_, true, std::make_shared<foundation::URLSession>(tempDir_));
    volumeCache_ = std::make_shared<OrvaneVolumeCache>(OrvaneVolumeCache::Owner{domain_.identifier(), user_->identifier});

    // Not awaited: operations that arrive meanwhile go ahead with the stored
    // credential, and the connection refreshes on its own when it must.
    initialRefresh_ = foundation::Task([backend = *backend_] {
        AppLog logger("Extension");
        try {
            OAuthRefresher::shared().refreshCredential(backend);
        } catch (...) {
            logger.error("Initial OAuth refresh failed: " +
                         foundation::toError(std::current_exception()).localizedDescription());
        }
    });

    abortUploadsLeftOpen();

    if (const auto anchor = readDefault([] { return sharedContainerDefaults().syncAnchor(); })) {
        logger_.info("syncAnchor restored from SharedUserDefaults: " + ISO8601String(*anchor));
    } else {
        logger_.info("syncAnchor not present in SharedUserDefaults; will be seeded on first enumerate");
    }
    logger_.info("🕐 " + foundation::shortestDecimalString(secondsSince(start)) + " sec");
    logger_.info("tempDir: " + tempDir_.string());
}

Extension::~Extension() { waitForRefreshes(); }

void Extension::waitForRefreshes() {
    // A refresh holds no reference to the extension, but it must not be cut
    // off by the end of the process, nor outlive the code it runs on. It is
    // neither cancelled nor cut short by a fixed wait: the service may
    // already have replaced the tokens, and only the end of the refresh (its
    // answer, or its request's own timeout) stores the new ones. A refresh
    // another call started is waited for too.
    if (initialRefresh_) initialRefresh_.wait();
    if (leftUploads_) leftUploads_.wait();
    OAuthRefresher::shared().waitForRefreshInFlight();
}

void Extension::refuse(const std::string& fault, foundation::Error refusal) {
    logger_.fault(fault);
    refusal_ = std::move(refusal);
}

std::optional<Date> Extension::currentAnchor() {
    std::lock_guard lock(anchorLock_);
    const auto anchor = readDefault([] { return sharedContainerDefaults().syncAnchor(); });
    if (anchor) {
        logger_.debug("currentAnchor: " + ISO8601String(*anchor));
    } else {
        logger_.debug("currentAnchor: nil (will trigger full scan via enumerateItems)");
    }
    return anchor;
}

void Extension::update(Date offered) {
    // Compared and stored as the store keeps dates (seconds as a double, read
    // back to the microsecond), so that offering the stored date again is
    // refused however finely the caller's clock counts.
    const Date anchor = dateFromSecondsSince1970(secondsSince1970(offered));
    std::lock_guard lock(anchorLock_);
    std::optional<Date> stored;
    try {
        auto& defaults = sharedContainerDefaults();
        stored = defaults.syncAnchor();
        if (stored && *stored >= anchor) {
            logger_.notice("anchor update rejected (regression): current=" + ISO8601String(*stored) +
                           " incoming=" + ISO8601String(anchor));
            return;
        }
        defaults.setSyncAnchor(anchor);
    } catch (...) {
        // The caller is never told (its enumeration has been answered); the
        // anchor stays where the store has it.
        logger_.error("anchor update failed: " + foundation::toError(std::current_exception()).localizedDescription());
        return;
    }
    logger_.info("anchor updated: " + (stored ? ISO8601String(*stored) : std::string("nil")) + " -> " +
                 ISO8601String(anchor));
}

void Extension::invalidate() {
    logger_.info("identifier: " + domain_.identifier());
    // The system may end the process once this returns, while the last
    // reference to the extension is still held by an operation's task.
    waitForRefreshes();
}

void Extension::importDidFinish(std::function<void()> completion) {
    logger_.debug("Called");
    if (completion) completion();
}

std::shared_ptr<fileprovider::Enumerator> Extension::enumerator(const fileprovider::ItemIdentifier& container,
                                                                const fileprovider::Request&) {
    logger_.info("Called");
    if (refusal_) throw *refusal_;
    if (container == fileprovider::ItemIdentifier::workingSet()) {
        return std::make_shared<WorkingSetEnumerator>(fileprovider::ItemIdentifier::rootContainer(), manager_,
                                                      connection_, *user_, volumeCache_, weak_from_this());
    }
    if (container == fileprovider::ItemIdentifier::trashContainer()) {
        throw fileprovider::fileProviderError(fileprovider::kErrorNoSuchItem);
    }
    return std::make_shared<ItemEnumerator>(container, manager_, connection_, *user_, volumeCache_, weak_from_this());
}

}  // namespace orvane
