#pragma once
// The credential request (by password and by refresh token) and the
// signed-in user's and team account's records.

#include <optional>
#include <string>

#include "Common/Records/Credential.h"
#include "Common/Records/VQMEnterprise.h"
#include "Common/Records/VQMUser.h"
#include "Common/WebService/Routes.h"

namespace orvane::WebService {

/// The account's name and password as the credential request sends them.
struct CredentialSecret {
  std::string username;
  std::string password;
};

/// {"grantType": "password"|"refresh_token", "clientId", "clientSecret",
///  "username"?, "password"?, "enterpriseAccount"?, "onetimeToken"?,
///  "refreshToken"?}. Every value but the grant type is a secret or names
/// the account: the body is never logged.
struct CredentialRequestBody {
  std::string grantType;
  std::string clientID;
  std::string clientSecret;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> enterpriseAccount;  // sent as given: an empty text stays empty
  std::optional<std::string> onetimeToken;
  std::optional<std::string> refreshToken;
  bool operator==(const CredentialRequestBody&) const = default;
};

void to_json(nlohmann::json& j, const CredentialRequestBody& b);
void from_json(const nlohmann::json& j, CredentialRequestBody& b);

/// POST /api/v1/oauth/token with grant type "password": a credential.
/// Not authorised (no bearer token). Refusals are error answers whose code
/// names an `OrvaneError` case (credentialsIncorrect, teamAccountRequired,
/// requireOnetimeToken, ...).
struct CredentialParameter {
  using ReturnType = Credential;
  const Route& route() const { return Routes::credential; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const { return {}; }
  static Body dataForCreate(const std::string& clientID, const std::string& clientSecret,
                            const CredentialSecret& secret, const std::optional<std::string>& enterpriseAccount,
                            const std::optional<std::string>& onetimeToken);
};

/// POST /api/v1/oauth/token with grant type "refresh_token": a new
/// credential for the stored refresh token. Not authorised.
struct RefreshCredentialParameter {
  using ReturnType = Credential;
  const Route& route() const { return Routes::refreshCredential; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const { return {}; }
  static Body dataForRefresh(const std::string& clientID, const std::string& clientSecret,
                             const std::string& refreshToken);
};

/// GET /api/v1/me: the signed-in user.
struct AuthenticatedUserParameter {
  using ReturnType = VQMUser;
  const Route& route() const { return Routes::authenticatedUser; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const { return {}; }
};

/// GET /api/v1/enterprise: the signed-in user's team account.
struct CurrentEnterpriseParameter {
  using ReturnType = VQMEnterprise;
  const Route& route() const { return Routes::currentEnterprise; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const { return {}; }
};

}  // namespace orvane::WebService
