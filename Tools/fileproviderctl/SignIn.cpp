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

orvane::VQMUser signIn(const std::string& domain, const std::string& account, const std::string& password) {
    // Nothing is written until the service has issued the credential and
    // answered who it belongs to: a sign-in that fails leaves the earlier
    // one as it was.
    const OrvaneBackend backend = OrvaneBackend::forDomain(domain);
    const WebConnection connection(backend, false);
    const Body body = WebService::CredentialParameter::dataForCreate(
        backend.clientID(), backend.clientSecret(), WebService::CredentialSecret{account, password}, std::nullopt,
        std::nullopt);
    const Credential credential = connection.makeAPICall(WebService::CredentialParameter(), body, false);
    const VQMUser user =
        connection.withCredential(credential).makeAPICall(WebService::AuthenticatedUserParameter(), std::nullopt, true);

    // Then everything together, as the sign-in window and the host do before
    // the domain is added: the typed host and account, the credential, the
    // signed-in user for the extension, and no state left from an earlier
    // domain. A stored password is kept only for the same account.
    auto& storage = OrvaneSecretsStorage::shared();
    storage.perform([&](OrvaneSecretsStorage&) {
        const SignedInState earlier = SignedInState::read();
        SignedInState signedIn = earlier;
        signedIn.secrets = earlier.secrets.value_or(OrvaneSecrets{});
        signedIn.secrets->credential = OrvaneOAuthCredential(credential);
        if (earlier.domain != domain || earlier.account != account) signedIn.secrets->password.reset();
        signedIn.domain = domain;
        signedIn.account = account;
        signedIn.user = user;
        signedIn.syncAnchor.reset();
        signedIn.volumeCacheData.reset();
        try {
            signedIn.write();
        } catch (...) {
            try {
                earlier.write();
            } catch (...) {
                // The first failure is the one to report.
            }
            throw;
        }
    });
    OAuthManager::shared().setCredential(credential);
    return user;
}

}  // namespace fileproviderctl
