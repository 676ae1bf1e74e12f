#pragma once
// Requests that change the tree: create a folder, rename, move, trash, and
// the pre-flight check before a file upload. Each body is a record with
// JSON coding, so the service emulator reads it with the same code.

#include <cstdint>
#include <string>

#include "Common/Records/EmptyResponse.h"
#include "Common/Records/VQMItem.h"
#include "Common/WebService/Routes.h"

namespace orvane {

/// The content type identifiers the requests tell apart.
inline constexpr const char* folderContentType = "public.folder";
inline constexpr const char* itemContentType = "public.item";

}  // namespace orvane

namespace orvane::WebService {

/// {"name", "parentId"}
struct CreateFolderBody {
  std::string name;
  std::string parentIdentifier;
  bool operator==(const CreateFolderBody&) const = default;
};
/// {"name"}
struct RenameBody {
  std::string name;
  bool operator==(const RenameBody&) const = default;
};
/// {"id", "parentId"}
struct MoveBody {
  std::string identifier;
  std::string parentIdentifier;
  bool operator==(const MoveBody&) const = default;
};

void to_json(nlohmann::json& j, const CreateFolderBody& b);
void from_json(const nlohmann::json& j, CreateFolderBody& b);
void to_json(nlohmann::json& j, const RenameBody& b);
void from_json(const nlohmann::json& j, RenameBody& b);
void to_json(nlohmann::json& j, const MoveBody& b);
void from_json(const nlohmann::json& j, MoveBody& b);

/// POST /api/v1/folders, body CreateFolderBody: the new folder's record.
/// A name that exists already is refused with 409 and an error record whose
/// info carries the existing item's name and identifier.
struct CreateFolderParameter {
  using ReturnType = VQMItem;
  explicit CreateFolderParameter(QueryItems queryItems = {}) : extraQueryItems(std::move(queryItems)) {}
  const Route& route() const { return Routes::createFolder; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const { return extraQueryItems; }
  static Body bodyData(const std::string& name, const std::string& parentIdentifier) {
    return encodeBody(CreateFolderBody{name, parentIdentifier});
  }
  QueryItems extraQueryItems;
};

/// PUT /api/v1/folders/{id}/name (folders) or /api/v1/files/{id}/name
/// (anything else), body RenameBody: the renamed item's record.
struct RenameParameter {
  using ReturnType = VQMItem;
  RenameParameter(std::string id, std::string contentType, QueryItems queryItems = {})
      : id(std::move(id)), contentType(std::move(contentType)), extraQueryItems(std::move(queryItems)) {}
  const Route& route() const { return contentType == folderContentType ? Routes::renameFolder : Routes::renameFile; }
  std::string path() const { return fillRoute(route().pattern, {{"id", id}}); }
  QueryItems queryItems() const { return extraQueryItems; }
  static Body bodyData(const std::string& name) { return encodeBody(RenameBody{name}); }
  std::string id;
  std::string contentType;
  QueryItems extraQueryItems;
};

/// POST /api/v1/items/move?keepSharedLinks=&notify=, body MoveBody.
/// `keepSharedLinks`: the item's shared links stay valid after the move;
/// `notifyMembers`: the volume's members are told of the change.
struct MoveParameter {
  using ReturnType = EmptyResponse;
  MoveParameter(QueryItems queryItems, bool keepSharedLinks, bool notifyMembers)
      : extraQueryItems(std::move(queryItems)), keepSharedLinks(keepSharedLinks), notifyMembers(notifyMembers) {}
  const Route& route() const { return Routes::move; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const {
    auto items = extraQueryItems;
    items.push_back({"keepSharedLinks", keepSharedLinks ? "true" : "false"});
    items.push_back({"notify", notifyMembers ? "true" : "false"});
    return items;
  }
  static Body bodyData(const std::string& id, const std::string& parentIdentifier) {
    return encodeBody(MoveBody{id, parentIdentifier});
  }
  QueryItems extraQueryItems;
  bool keepSharedLinks;
  bool notifyMembers;
};

/// POST /api/v1/folders/{id}/trash (folders) or /api/v1/files/{id}/trash,
/// ?recursive=&notify=: moves the item to the service's trash.
/// `recursive`: a folder goes with everything below it; `notifyMembers` as
/// for a move.
struct TrashParameter {
  using ReturnType = EmptyResponse;
  TrashParameter(std::string id, std::string contentType, QueryItems queryItems, bool recursive,
                 bool notifyMembers)
      : id(std::move(id)),
        contentType(std::move(contentType)),
        extraQueryItems(std::move(queryItems)),
        recursive(recursive),
        notifyMembers(notifyMembers) {}
  const Route& route() const { return contentType == folderContentType ? Routes::trashFolder : Routes::trashFile; }
  std::string path() const { return fillRoute(route().pattern, {{"id", id}}); }
  QueryItems queryItems() const {
    auto items = extraQueryItems;
    items.push_back({"recursive", recursive ? "true" : "false"});
    items.push_back({"notify", notifyMembers ? "true" : "false"});
    return items;
  }
  std::string id;
  std::string contentType;
  QueryItems extraQueryItems;
  bool recursive;
  bool notifyMembers;
};

/// GET /api/v1/folders/{id}/knock?name=&size=: asks whether a file of this
/// name and size may be uploaded into the folder. A refusal is an error
/// answer (409 name conflict, 413 over quota, 403 no right).
struct VQMKnockParameter {
  using ReturnType = EmptyResponse;
  VQMKnockParameter(std::string name, int64_t size, std::string parentItemIdentifier)
      : name(std::move(name)), size(size), parentItemIdentifier(std::move(parentItemIdentifier)) {}
  const Route& route() const { return Routes::knock; }
  std::string path() const { return fillRoute(route().pattern, {{"id", parentItemIdentifier}}); }
  QueryItems queryItems() const { return {{"name", name}, {"size", std::to_string(size)}}; }
  std::string name;
  int64_t size;
  std::string parentItemIdentifier;
};

}  // namespace orvane::WebService
