#pragma once
// The shared-link requests: draft links (create, fill, delete), the
// default password of new links, and the upload of a local file into a
// draft link (create, part addresses, complete, abort).
//
// A link is made in two steps: a draft is created, then filled with its
// settings (`SharedLinkRequest`), which makes it the finished link with its
// access keys. Files of a link of local files are uploaded into the draft
// before it is filled: each one as an upload whose parts go to object
// storage through presigned addresses, as with the uploads of the file tree.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Records/EmptyResponse.h"
#include "Common/Records/MultiPartUpload.h"
#include "Common/Records/PresignedURL.h"
#include "Common/Records/SharedLink.h"
#include "Common/WebService/APIParameter.h"

namespace orvane::WebService {

namespace Routes {
using M = HTTPMethod;
inline constexpr Route createDraftSharedLink{"CreateDraftSharedLinkParameter", M::post,
                                             "/api/v1/shared_links/drafts", true};
inline constexpr Route updateDraftSharedLink{"UpdateDraftSharedLinkParameter", M::put,
                                             "/api/v1/shared_links/drafts/{id}", true};
inline constexpr Route deleteDraftSharedLink{"DeleteDraftSharedLinkParameter", M::delete_,
                                             "/api/v1/shared_links/drafts/{id}", true};
inline constexpr Route defaultSharedLinkPassword{"GetDefaultPasswordOfSharedLinkParameter", M::get,
                                                 "/api/v1/item_mails/default_password", true};
inline constexpr Route createSharedLinkUpload{"CreateSharedLinkUploadParameter", M::post,
                                              "/api/v1/shared_links/drafts/{id}/uploads", true};
inline constexpr Route sharedLinkPartURL{"SharedLinkPartURLParameter", M::get,
                                         "/api/v1/shared_links/drafts/{id}/uploads/part_url", true};
inline constexpr Route completeSharedLinkUpload{"CompleteSharedLinkUploadParameter", M::post,
                                                "/api/v1/shared_links/drafts/{id}/uploads/complete", true};
inline constexpr Route abortSharedLinkUpload{"AbortSharedLinkUploadParameter", M::delete_,
                                             "/api/v1/shared_links/drafts/{id}/uploads", true};

/// The shared-link routes once each.
inline constexpr std::array<const Route*, 8> sharedLinks{
    &createDraftSharedLink, &updateDraftSharedLink,  &deleteDraftSharedLink,    &defaultSharedLinkPassword,
    &createSharedLinkUpload, &sharedLinkPartURL, &completeSharedLinkUpload, &abortSharedLinkUpload,
};
}  // namespace Routes

/// {} : a draft starts with no settings.
struct CreateDraftSharedLinkBody {
  bool operator==(const CreateDraftSharedLinkBody&) const = default;
};
/// {"name", "size"}
struct CreateSharedLinkUploadBody {
  std::string name;
  int64_t size = 0;
  bool operator==(const CreateSharedLinkUploadBody&) const = default;
};
/// {"key", "eTags": [..]}
struct CompleteSharedLinkUploadBody {
  std::string key;
  std::vector<std::string> eTags;  // part n at position n - 1
  bool operator==(const CompleteSharedLinkUploadBody&) const = default;
};

void to_json(nlohmann::json& j, const CreateDraftSharedLinkBody& b);
void from_json(const nlohmann::json& j, CreateDraftSharedLinkBody& b);
void to_json(nlohmann::json& j, const CreateSharedLinkUploadBody& b);
void from_json(const nlohmann::json& j, CreateSharedLinkUploadBody& b);
void to_json(nlohmann::json& j, const CompleteSharedLinkUploadBody& b);
void from_json(const nlohmann::json& j, CompleteSharedLinkUploadBody& b);

/// POST /api/v1/shared_links/drafts?download=&preview=, body {}: a new
/// draft link. `withDownloadAddress` and `withPreviewAddress` ask for the
/// access keys of the download and of the preview address.
struct CreateDraftSharedLinkParameter {
  using ReturnType = SharedLink;
  CreateDraftSharedLinkParameter(QueryItems queryItems, bool withDownloadAddress, bool withPreviewAddress)
      : extraQueryItems(std::move(queryItems)),
        withDownloadAddress(withDownloadAddress),
        withPreviewAddress(withPreviewAddress) {}
  const Route& route() const { return Routes::createDraftSharedLink; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const {
    auto items = extraQueryItems;
    items.push_back({"download", withDownloadAddress ? "true" : "false"});
    items.push_back({"preview", withPreviewAddress ? "true" : "false"});
    return items;
  }
  static Body bodyData() { return encodeBody(CreateDraftSharedLinkBody{}); }
  QueryItems extraQueryItems;
  bool withDownloadAddress;
  bool withPreviewAddress;
};

/// PUT /api/v1/shared_links/drafts/{id}, body SharedLinkRequest: the
/// finished link.
struct UpdateDraftSharedLinkParameter {
  using ReturnType = SharedLink;
  explicit UpdateDraftSharedLinkParameter(int64_t id) : id(id) {}
  const Route& route() const { return Routes::updateDraftSharedLink; }
  std::string path() const { return fillRoute(route().pattern, {{"id", std::to_string(id)}}); }
  QueryItems queryItems() const { return {}; }
  int64_t id;
};

/// DELETE /api/v1/shared_links/drafts/{id}: the draft and its uploaded
/// files are gone.
struct DeleteDraftSharedLinkParameter {
  using ReturnType = EmptyResponse;
  explicit DeleteDraftSharedLinkParameter(int64_t id) : id(id) {}
  const Route& route() const { return Routes::deleteDraftSharedLink; }
  std::string path() const { return fillRoute(route().pattern, {{"id", std::to_string(id)}}); }
  QueryItems queryItems() const { return {}; }
  int64_t id;
};

/// GET /api/v1<path>?<items>&letters=&digits=: the default password of new
/// links. The path is given below the API's base ("/item_mails/default_password");
/// `withLetters` and `withDigits` name the characters it is made of.
struct GetDefaultPasswordOfSharedLinkParameter {
  using ReturnType = DefaultPassword;
  GetDefaultPasswordOfSharedLinkParameter(std::string path, QueryItems queryItems, bool withLetters,
                                          bool withDigits)
      : relativePath(std::move(path)),
        extraQueryItems(std::move(queryItems)),
        withLetters(withLetters),
        withDigits(withDigits) {}
  const Route& route() const { return Routes::defaultSharedLinkPassword; }
  std::string path() const { return "/api/v1" + relativePath; }
  QueryItems queryItems() const {
    auto items = extraQueryItems;
    items.push_back({"letters", withLetters ? "true" : "false"});
    items.push_back({"digits", withDigits ? "true" : "false"});
    return items;
  }
  std::string relativePath;
  QueryItems extraQueryItems;
  bool withLetters;
  bool withDigits;
};

/// POST /api/v1/shared_links/drafts/{id}/uploads, body
/// CreateSharedLinkUploadBody: the upload's key.
struct CreateSharedLinkUploadParameter {
  using ReturnType = MultiPartUpload;
  explicit CreateSharedLinkUploadParameter(std::string draftID) : draftID(std::move(draftID)) {}
  const Route& route() const { return Routes::createSharedLinkUpload; }
  std::string path() const { return fillRoute(route().pattern, {{"id", draftID}}); }
  QueryItems queryItems() const { return {}; }
  static Body bodyData(const std::string& name, int64_t size) {
    return encodeBody(CreateSharedLinkUploadBody{name, size});
  }
  std::string draftID;
};

/// GET /api/v1/shared_links/drafts/{id}/uploads/part_url?key=&partNumber=
struct SharedLinkPartURLParameter {
  using ReturnType = PresignedURL;
  SharedLinkPartURLParameter(std::string draftID, std::string key, uint64_t partNumber)
      : draftID(std::move(draftID)), key(std::move(key)), partNumber(partNumber) {}
  const Route& route() const { return Routes::sharedLinkPartURL; }
  std::string path() const { return fillRoute(route().pattern, {{"id", draftID}}); }
  QueryItems queryItems() const { return {{"key", key}, {"partNumber", std::to_string(partNumber)}}; }
  std::string draftID;
  std::string key;
  uint64_t partNumber;
};

/// POST /api/v1/shared_links/drafts/{id}/uploads/complete, body
/// CompleteSharedLinkUploadBody: the file now in the draft.
struct CompleteSharedLinkUploadParameter {
  using ReturnType = PostedItem;
  explicit CompleteSharedLinkUploadParameter(std::string draftID) : draftID(std::move(draftID)) {}
  const Route& route() const { return Routes::completeSharedLinkUpload; }
  std::string path() const { return fillRoute(route().pattern, {{"id", draftID}}); }
  QueryItems queryItems() const { return {}; }
  static Body bodyData(const std::string& key, const std::vector<std::string>& eTags) {
    return encodeBody(CompleteSharedLinkUploadBody{key, eTags});
  }
  std::string draftID;
};

/// DELETE /api/v1/shared_links/drafts/{id}/uploads?key=
struct AbortSharedLinkUploadParameter {
  using ReturnType = EmptyResponse;
  AbortSharedLinkUploadParameter(std::string draftID, std::string key)
      : draftID(std::move(draftID)), key(std::move(key)) {}
  const Route& route() const { return Routes::abortSharedLinkUpload; }
  std::string path() const { return fillRoute(route().pattern, {{"id", draftID}}); }
  QueryItems queryItems() const { return {{"key", key}}; }
  std::string draftID;
  std::string key;
};

}  // namespace orvane::WebService
