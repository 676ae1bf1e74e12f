#include "Platform/FileProvider/Tools/SignIn.h"

#include "Common/OAuthManager.h"
#include "Common/OrvaneBackend.h"
#include "Common/OrvaneSecretsStorage.h"
#include "Common/SharedContainerDefaults.h"
#include "Common/WebConnection.h"
#include "Common/WebService/AccountParameters.h"

namespace fileproviderctl {

orvane::VQMUser signIn(const std::string& domain, const std::string& account, const std::string& password) {
    using namespace orvane;
    auto& defaults = sharedContainerDefaults();
    // As the sign-in window: the typed host and account first.
    defaults.setDomain(domain);
    defaults.setAccount(account);

    const OrvaneBackend backend = OrvaneBackend::forDomain(domain);
    WebConnection connection(backend, true);
    const Body body = WebService::CredentialParameter::dataForCreate(
        backend.clientID(), backend.clientSecret(), WebService::CredentialSecret{account, password}, std::nullopt,
        std::nullopt);
    const Credential credential = connection.makeAPICall(WebService::CredentialParameter(), body, false);
    OrvaneSecretsStorage::shared().saveCredential(OrvaneOAuthCredential(credential));
    OAuthManager::shared().reloadCredential();

    // As before the domain is added: the signed-in user for the extension,
    // and no state left from an earlier domain.
    const VQMUser user = connection.makeAPICall(WebService::AuthenticatedUserParameter(), std::nullopt, true);
    defaults.setCurrentUser(user);
    defaults.setSyncAnchor(std::nullopt);
    defaults.setVolumeCacheData(std::nullopt);
    return user;
}

}  // namespace fileproviderctl
