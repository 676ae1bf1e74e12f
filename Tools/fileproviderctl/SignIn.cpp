#include "Tools/fileproviderctl/SignIn.h"

#include <exception>
#include <optional>

#include "Common/KeychainManager.h"
#include "Common/OAuthManager.h"
#include "Common/OrvaneBackend.h"
#include "Common/OrvaneSecretsStorage.h"
#include "Common/SharedContainerDefaults.h"
#include "Common/WebConnection.h"
#include "Common/WebService/AccountParameters.h"
#include "Orvane/Authentication/Authenticator.h"

namespace fileproviderctl {
namespace {

using namespace orvane;

// What a sign-in replaces, so that a sign-in that fails half-way through
// its writes can put it back.
struct SignedInState {
    std::optional<OrvaneSecrets> secrets;
    std::optional<std::string> domain;
    std::optional<std::string> account;
    std::optional<VQMUser> user;
    std::optional<Date> syncAnchor;
    std::optional<std::vector<uint8_t>> volumeCacheData;

    static SignedInState read() {
        auto& defaults = sharedContainerDefaults();
        return {KeychainManager::shared().loadSecrets(), defaults.domain(),    defaults.account(),
                defaults.currentUser(),                  defaults.syncAnchor(), defaults.volumeCacheData()};
    }

    void write() const {
        auto& defaults = sharedContainerDefaults();
        if (secrets) {
            KeychainManager::shared().saveSecrets(*secrets);
        } else {
            KeychainManager::shared().deleteSecrets();
        }
        defaults.setDomain(domain);
        defaults.setAccount(account);
        defaults.setCurrentUser(user);
        defaults.setSyncAnchor(syncAnchor);
        defaults.setVolumeCacheData(volumeCacheData);
    }
};

}  // namespace

orvane::VQMUser signIn(const SignInRequest& request) {
    // Nothing is written until the service has issued the credential and
    // answered who it belongs to: a sign-in that fails leaves the earlier
    // one as it was.
    static const AppLog logger("fileproviderctl");
    const OrvaneBackend backend = OrvaneBackend::forDomain(request.domain);
    const Credential credential = Authenticator::requestCredential(backend, request.account, request.password,
                                                                   request.team, request.token, logger);
    const VQMUser user = WebConnection(backend, false)
                             .withCredential(credential)
                             .makeAPICall(WebService::AuthenticatedUserParameter(), std::nullopt, true);

    // Then everything together, as the sign-in window and the host do before
    // the domain is added: the credential and the password, the typed host
    // and account, the signed-in user for the extension, and no state left
    // from an earlier domain.
    OrvaneSecretsStorage::shared().perform([&](OrvaneSecretsStorage&) {
        const SignedInState earlier = SignedInState::read();
        try {
            Authenticator::storeSignIn(credential, request.password);
            auto& defaults = sharedContainerDefaults();
            defaults.setDomain(request.domain);
            defaults.setAccount(request.account);
            defaults.setCurrentUser(user);
            defaults.setSyncAnchor(std::nullopt);
            defaults.setVolumeCacheData(std::nullopt);
        } catch (...) {
            try {
                earlier.write();
            } catch (...) {
                // The first failure is the one to report.
            }
            throw;
        }
    });
    OAuthManager::shared().reloadCredential();
    return user;
}

}  // namespace fileproviderctl
