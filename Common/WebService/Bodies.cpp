// JSON coding of the request bodies.
#include <nlohmann/json.hpp>

#include "Common/Records/JSONCoding.h"
#include "Common/WebService/WebService.h"

namespace orvane::WebService {

// encodeBody reaches this overload through the conversion to nlohmann::json, so a body record
// needs its to_json beside it in this namespace. A folder "Docs" under "01" becomes
// {"name":"Docs","parentId":"01"}. Key spellings are repeated in from_json and must change in both
// places together.
void to_json(nlohmann::json& j, const CreateFolderBody& b) {
  j = nlohmann::json{{"name", b.name}, {"parentId", b.parentIdentifier}};
}
void from_json(const nlohmann::json& j, CreateFolderBody& b) {
  b.name = json::required<std::string>(j, "name");
  b.parentIdentifier = json::required<std::string>(j, "parentId");
}

// Even a single pair gives an object, {"name":"x"}, because the library reads a list of string-led
// pairs as an object. The item's identifier is not here: RenameParameter puts it in the path, so
// one body serves folders and files.
void to_json(nlohmann::json& j, const RenameBody& b) { j = nlohmann::json{{"name", b.name}}; }
void from_json(const nlohmann::json& j, RenameBody& b) { b.name = json::required<std::string>(j, "name"); }

// Unlike a rename, the moved item's identifier travels in the body, since the move route has no
// {id} segment.
void to_json(nlohmann::json& j, const MoveBody& b) {
  j = nlohmann::json{{"id", b.identifier}, {"parentId", b.parentIdentifier}};
}
void from_json(const nlohmann::json& j, MoveBody& b) {
  b.identifier = json::required<std::string>(j, "id");
  b.parentIdentifier = json::required<std::string>(j, "parentId");
}

void to_json(nlohmann::json& j, const CreateMultiPartUploadBody& b) {
  j = nlohmann::json{{"parentId", b.parentIdentifier}, {"size", b.size}};
}
void from_json(const nlohmann::json& j, CreateMultiPartUploadBody& b) {
  b.parentIdentifier = json::required<std::string>(j, "parentId");
  b.size = json::required<int64_t>(j, "size");
}

// The upload replaces the content of an existing file, so "fileId" stands where a new upload names
// its "parentId".
void to_json(nlohmann::json& j, const CreateMultiPartUploadForModificationBody& b) {
  j = nlohmann::json{{"fileId", b.fileID}, {"size", b.size}};
}
void from_json(const nlohmann::json& j, CreateMultiPartUploadForModificationBody& b) {
  b.fileID = json::required<std::string>(j, "fileId");
  b.size = json::required<int64_t>(j, "size");
}

void to_json(nlohmann::json& j, const CompleteMultiPartUploadBody& b) {
  j = nlohmann::json{{"parentId", b.parentIdentifier}, {"key", b.key}, {"eTags", b.eTags}, {"name", b.name}};
  // Has to follow the assignment above, which replaces everything j held; a date put in earlier
  // would be lost.
  json::putDate(j, "mtime", b.mtime);
}
void from_json(const nlohmann::json& j, CompleteMultiPartUploadBody& b) {
  b.parentIdentifier = json::required<std::string>(j, "parentId");
  b.key = json::required<std::string>(j, "key");
  // The JSON array keeps the vector's order, so tags sent as ["a","b"] are read back in that same
  // order.
  b.eTags = json::required<std::vector<std::string>>(j, "eTags");
  b.name = json::required<std::string>(j, "name");
  b.mtime = json::optionalDate(j, "mtime");
}

void to_json(nlohmann::json& j, const CompleteMultiPartUploadForModificationBody& b) {
  j = nlohmann::json{{"fileId", b.fileID}, {"key", b.key}, {"eTags", b.eTags}};
  json::putDate(j, "mtime", b.mtime);
}
void from_json(const nlohmann::json& j, CompleteMultiPartUploadForModificationBody& b) {
  b.fileID = json::required<std::string>(j, "fileId");
  b.key = json::required<std::string>(j, "key");
  b.eTags = json::required<std::vector<std::string>>(j, "eTags");
  b.mtime = json::optionalDate(j, "mtime");
}

// One record serves both grant types; the optional members the builders below leave unset are what
// tells a password body from a refresh body.
void to_json(nlohmann::json& j, const CredentialRequestBody& b) {
  j = nlohmann::json{{"grantType", b.grantType}, {"clientId", b.clientID}, {"clientSecret", b.clientSecret}};
  json::put(j, "username", b.username);
  json::put(j, "password", b.password);
  json::put(j, "enterpriseAccount", b.enterpriseAccount);
  json::put(j, "onetimeToken", b.onetimeToken);
  json::put(j, "refreshToken", b.refreshToken);
}
// The grant type is not compared with the fields that came along, so code that reads the record
// has to check that the ones it needs are present.
void from_json(const nlohmann::json& j, CredentialRequestBody& b) {
  b.grantType = json::required<std::string>(j, "grantType");
  b.clientID = json::required<std::string>(j, "clientId");
  b.clientSecret = json::required<std::string>(j, "clientSecret");
  b.username = json::optional<std::string>(j, "username");
  b.password = json::optional<std::string>(j, "password");
  b.enterpriseAccount = json::optional<std::string>(j, "enterpriseAccount");
  b.onetimeToken = json::optional<std::string>(j, "onetimeToken");
  b.refreshToken = json::optional<std::string>(j, "refreshToken");
}

Body CredentialParameter::dataForCreate(const std::string& clientID, const std::string& clientSecret,
                                        const CredentialSecret& secret,
                                        const std::optional<std::string>& enterpriseAccount,
                                        const std::optional<std::string>& onetimeToken) {
  CredentialRequestBody body;
  body.grantType = "password";
  body.clientID = clientID;
  body.clientSecret = clientSecret;
  // Assigning makes the optional engaged even for an empty text, so a blank user name is still a
  // value here, not none.
  body.username = secret.username;
  body.password = secret.password;
  // Passed on unchanged, so none and an empty text remain two different inputs.
  body.enterpriseAccount = enterpriseAccount;
  body.onetimeToken = onetimeToken;
  // Throws CommonError with kind encodingFailed if any of the texts is not UTF-8, for example a
  // password in another encoding.
  return encodeBody(body);
}

Body RefreshCredentialParameter::dataForRefresh(const std::string& clientID, const std::string& clientSecret,
                                                const std::string& refreshToken) {
  CredentialRequestBody body;
  body.grantType = "refresh_token";
  body.clientID = clientID;
  body.clientSecret = clientSecret;
  // User name, password, team account and one-time token stay none: the refresh token alone stands
  // for the account.
  body.refreshToken = refreshToken;
  return encodeBody(body);
}

}  // namespace orvane::WebService
