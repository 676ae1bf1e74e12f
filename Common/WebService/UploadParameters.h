/*
 * Describes each step of a multipart upload as a small value object that names its route, path,
 * query items and, through `ReturnType`, the record expected back. An upload starts with a create
 * request, whose answer supplies the key. That key goes with every part-address request and
 * finally with either the complete or the abort request. Create and complete carry their data in a
 * JSON body built by a static `bodyData`, while part addresses and aborts carry theirs in the
 * query. The two families mirror each other, so an upload begun in one must be continued and ended
 * in the same one.
 */
#pragma once
// The multipart upload requests, in two families: a new file (addressed by
// the folder that receives it) and new contents of an existing file
// (addressed by the file's own identifier).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/Date.h"
#include "Common/Records/EmptyResponse.h"
#include "Common/Records/MultiPartUpload.h"
#include "Common/Records/PresignedURL.h"
#include "Common/Records/VQMItem.h"
#include "Common/WebService/Routes.h"

namespace orvane::WebService {

/// {"parentId", "size"}
struct CreateMultiPartUploadBody {
  std::string parentIdentifier;
  int64_t size = 0;
  // Compares field by field, so a body decoded from its own JSON can be checked against the one
  // that was encoded.
  bool operator==(const CreateMultiPartUploadBody&) const = default;
};
/// {"fileId", "size"}
struct CreateMultiPartUploadForModificationBody {
  std::string fileID;
  int64_t size = 0;
  bool operator==(const CreateMultiPartUploadForModificationBody&) const = default;
};
/// {"parentId", "key", "eTags": [..], "name", "mtime"?}
struct CompleteMultiPartUploadBody {
  std::string parentIdentifier;
  std::string key;
  // The order carries the part numbers, since none are sent beside the tags: for three parts, the
  // tag of part 1 is at index 0 and that of part 3 at index 2. Tags gathered from parallel
  // transfers must be put in this order first.
  std::vector<std::string> eTags;  // part n at position n - 1
  std::string name;
  std::optional<Date> mtime;
  bool operator==(const CompleteMultiPartUploadBody&) const = default;
};
/// {"fileId", "key", "eTags": [..], "mtime"?}
struct CompleteMultiPartUploadForModificationBody {
  // There is no name here, unlike the body for a new file: this request replaces contents and
  // cannot rename the file.
  std::string fileID;
  std::string key;
  std::vector<std::string> eTags;
  std::optional<Date> mtime;
  bool operator==(const CompleteMultiPartUploadForModificationBody&) const = default;
};

// The JSON library finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the body types. Each pair must agree on the key names, which differ from the field
// names, as with `parentIdentifier` and "parentId".
void to_json(nlohmann::json& j, const CreateMultiPartUploadBody& b);
void from_json(const nlohmann::json& j, CreateMultiPartUploadBody& b);
void to_json(nlohmann::json& j, const CreateMultiPartUploadForModificationBody& b);
void from_json(const nlohmann::json& j, CreateMultiPartUploadForModificationBody& b);
void to_json(nlohmann::json& j, const CompleteMultiPartUploadBody& b);
void from_json(const nlohmann::json& j, CompleteMultiPartUploadBody& b);
void to_json(nlohmann::json& j, const CompleteMultiPartUploadForModificationBody& b);
void from_json(const nlohmann::json& j, CompleteMultiPartUploadForModificationBody& b);

namespace detail {
// Shared base of the requests whose path has no variable segment and whose own data goes in the
// body. The only state is the list of query items given by the caller, which is empty by default
// in the derived types.
struct FixedPathParameter {
  explicit FixedPathParameter(QueryItems items) : extraQueryItems(std::move(items)) {}
  QueryItems queryItems() const { return extraQueryItems; }
  QueryItems extraQueryItems;
};
}  // namespace detail

/// POST /api/v1/uploads, body CreateMultiPartUploadBody: the upload's key.
struct CreateMultiPartUploadParameter : detail::FixedPathParameter {
  using ReturnType = MultiPartUpload;
  explicit CreateMultiPartUploadParameter(QueryItems queryItems = {}) : FixedPathParameter(std::move(queryItems)) {}
  const Route& route() const { return Routes::createUpload; }
  // The pattern has no placeholder to fill in, so it is used unchanged as the path.
  std::string path() const { return std::string(route().pattern); }
  // Static because the body does not depend on the parameter object: the caller builds both and
  // has to pair this body with this request.
  static Body bodyData(const std::string& parentItemIdentifier, int64_t size) {
    return encodeBody(CreateMultiPartUploadBody{parentItemIdentifier, size});
  }
};

/// POST /api/v1/file_uploads, body CreateMultiPartUploadForModificationBody.
struct CreateMultiPartUploadForModificationParameter : detail::FixedPathParameter {
  using ReturnType = MultiPartUpload;
  explicit CreateMultiPartUploadForModificationParameter(QueryItems queryItems = {})
      : FixedPathParameter(std::move(queryItems)) {}
  const Route& route() const { return Routes::createModificationUpload; }
  std::string path() const { return std::string(route().pattern); }
  static Body bodyData(const std::string& fileID, int64_t size) {
    return encodeBody(CreateMultiPartUploadForModificationBody{fileID, size});
  }
};

/// GET /api/v1/uploads/part_url?parentId=&key=&partNumber=
struct PresignedURLParameter {
  using ReturnType = PresignedURL;
  // Inside the initializer list the names in `std::move` mean the arguments, not the members that
  // share their names.
  PresignedURLParameter(std::string parentItemIdentifier, std::string s3Key, uint64_t partNumber)
      : parentItemIdentifier(std::move(parentItemIdentifier)), s3Key(std::move(s3Key)), partNumber(partNumber) {}
  const Route& route() const { return Routes::uploadPartURL; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const {
    // Identifier and key are passed on raw, with no escaping at this point. The part number
    // becomes decimal text, so 12 is sent as "12".
    return {{"parentId", parentItemIdentifier}, {"key", s3Key}, {"partNumber", std::to_string(partNumber)}};
  }
  std::string parentItemIdentifier;
  std::string s3Key;
  // Counted from 1, to match the tag order in the complete body. The range is not checked here.
  uint64_t partNumber;
};

/// GET /api/v1/file_uploads/part_url?fileId=&key=&partNumber=
struct PresignedURLForModificationParameter {
  using ReturnType = PresignedURL;
  PresignedURLForModificationParameter(std::string fileID, std::string s3Key, uint64_t partNumber)
      : fileID(std::move(fileID)), s3Key(std::move(s3Key)), partNumber(partNumber) {}
  const Route& route() const { return Routes::modificationPartURL; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const {
    // Same shape as the new-file request except for the first key, "fileId", which must hold the
    // file's own identifier and not that of its folder.
    return {{"fileId", fileID}, {"key", s3Key}, {"partNumber", std::to_string(partNumber)}};
  }
  std::string fileID;
  std::string s3Key;
  uint64_t partNumber;
};

/// POST /api/v1/uploads/complete, body CompleteMultiPartUploadBody: the new
/// file's record.
struct CompleteMultiPartUploadParameter : detail::FixedPathParameter {
  using ReturnType = VQMItem;
  explicit CompleteMultiPartUploadParameter(QueryItems queryItems = {}) : FixedPathParameter(std::move(queryItems)) {}
  const Route& route() const { return Routes::completeUpload; }
  std::string path() const { return std::string(route().pattern); }
  static Body bodyData(const std::string& parentItemIdentifier, const std::string& s3Key,
                       const std::vector<std::string>& eTags, const std::string& name, std::optional<Date> mtime) {
    // The initializer follows the field order of the body. Parent, key and name are all strings,
    // so swapping two of them would still compile and send wrong data.
    return encodeBody(CompleteMultiPartUploadBody{parentItemIdentifier, s3Key, eTags, name, mtime});
  }
};

/// POST /api/v1/file_uploads/complete, body
/// CompleteMultiPartUploadForModificationBody: the file's new record.
struct CompleteMultiPartUploadForModificationParameter : detail::FixedPathParameter {
  using ReturnType = VQMItem;
  explicit CompleteMultiPartUploadForModificationParameter(QueryItems queryItems = {})
      : FixedPathParameter(std::move(queryItems)) {}
  const Route& route() const { return Routes::completeModificationUpload; }
  std::string path() const { return std::string(route().pattern); }
  static Body bodyData(const std::string& fileID, const std::string& s3Key, const std::vector<std::string>& eTags,
                       std::optional<Date> mtime) {
    // An empty `mtime` stands for the optional "mtime" key of the body.
    return encodeBody(CompleteMultiPartUploadForModificationBody{fileID, s3Key, eTags, mtime});
  }
};

/// DELETE /api/v1/uploads?parentId=&key=
struct AbortMultiPartUploadParameter {
  using ReturnType = EmptyResponse;
  // Needs the same identifier and key as the upload being given up. Both travel in the query, so
  // there is no `bodyData` here.
  AbortMultiPartUploadParameter(std::string parentItemIdentifier, std::string s3Key)
      : parentItemIdentifier(std::move(parentItemIdentifier)), s3Key(std::move(s3Key)) {}
  const Route& route() const { return Routes::abortUpload; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const { return {{"parentId", parentItemIdentifier}, {"key", s3Key}}; }
  std::string parentItemIdentifier;
  std::string s3Key;
};

/// DELETE /api/v1/file_uploads?fileId=&key=
struct AbortMultiPartUploadForModificationParameter {
  using ReturnType = EmptyResponse;
  AbortMultiPartUploadForModificationParameter(std::string fileID, std::string s3Key)
      : fileID(std::move(fileID)), s3Key(std::move(s3Key)) {}
  const Route& route() const { return Routes::abortModificationUpload; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const { return {{"fileId", fileID}, {"key", s3Key}}; }
  std::string fileID;
  std::string s3Key;
};

}  // namespace orvane::WebService
