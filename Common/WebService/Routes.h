/*
 * Defines, as compile-time constants, the method, path pattern, authorisation and connection rule
 * of each request, plus the header names. Parameter types return references to these constants
 * from route() and fill in the pattern for path(), while the list at the end lets a receiver walk
 * the same objects to match a request. Being inline, each constant is one object across the
 * program, so its address is the same everywhere. A new route also needs an entry in that list and
 * a larger array size; raising the size alone leaves a null pointer at the end.
 */
#pragma once
// Every route of the web API, in one table. Client request parameters and
// the service emulator both use these definitions; Common/API.md describes
// each one with its query, body and answer.

#include <array>

#include "Common/WebService/APIParameter.h"

namespace orvane::WebService::Routes {

using M = HTTPMethod;

// The last two values are authorized = false, as no access token exists before sign-in, and
// freshConnection = true; the other routes outside the token pair leave the latter at its default,
// false.
inline constexpr Route credential{"CredentialParameter", M::post, "/api/v1/oauth/token", false, true};
// Same method and path as the route above, differing only in the name used for logs. The body's
// grantType tells the two apart, which is why the list below holds just one of them.
inline constexpr Route refreshCredential{"RefreshCredentialParameter", M::post, "/api/v1/oauth/token", false,
                                         true};
inline constexpr Route authenticatedUser{"AuthenticatedUserParameter", M::get, "/api/v1/me", true};
inline constexpr Route currentEnterprise{"CurrentEnterpriseParameter", M::get, "/api/v1/enterprise", true};

// {id} covers a single segment, so "/api/v1/items/01/children" belongs to the listing route and
// not to this one.
inline constexpr Route item{"VQMItemParameter", M::get, "/api/v1/items/{id}", true};
inline constexpr Route myFolder{"MyFolderParameter", M::get, "/api/v1/my_folder", true};
inline constexpr Route myVolumes{"MyVolumesParameter", M::get, "/api/v1/my_volumes", true};
inline constexpr Route listing{"LSParameter", M::get, "/api/v1/items/{id}/children", true};
inline constexpr Route download{"DownloadParameter", M::get, "/api/v1/items/{id}/download", true};
inline constexpr Route thumbnail{"FetchThumbnailParameter", M::get, "/api/v1/items/{id}/thumbnail", true};
inline constexpr Route search{"VQMSearchFolderItemsParameter", M::get, "/api/v1/search", true};
inline constexpr Route events{"VQMEventsParameter", M::get, "/api/v1/events", true};

inline constexpr Route createFolder{"CreateFolderParameter", M::post, "/api/v1/folders", true};
// RenameParameter picks between this and the next route by content type: "public.folder" comes
// here, anything else goes to files. The trash pair is chosen the same way.
inline constexpr Route renameFolder{"RenameParameter", M::put, "/api/v1/folders/{id}/name", true};
inline constexpr Route renameFile{"RenameParameter", M::put, "/api/v1/files/{id}/name", true};
// The path also fits the item pattern with "move" as its id; only POST against GET separates them,
// so matching must compare the method too.
inline constexpr Route move{"MoveParameter", M::post, "/api/v1/items/move", true};
inline constexpr Route trashFolder{"TrashParameter", M::post, "/api/v1/folders/{id}/trash", true};
inline constexpr Route trashFile{"TrashParameter", M::post, "/api/v1/files/{id}/trash", true};
inline constexpr Route knock{"VQMKnockParameter", M::get, "/api/v1/folders/{id}/knock", true};

inline constexpr Route createUpload{"CreateMultiPartUploadParameter", M::post, "/api/v1/uploads", true};
inline constexpr Route uploadPartURL{"PresignedURLParameter", M::get, "/api/v1/uploads/part_url", true};
inline constexpr Route completeUpload{"CompleteMultiPartUploadParameter", M::post, "/api/v1/uploads/complete", true};
// Shares its path with createUpload and differs by method alone, as does the file_uploads pair
// below.
inline constexpr Route abortUpload{"AbortMultiPartUploadParameter", M::delete_, "/api/v1/uploads", true};
inline constexpr Route createModificationUpload{"CreateMultiPartUploadForModificationParameter", M::post,
                                                "/api/v1/file_uploads", true};
inline constexpr Route modificationPartURL{"PresignedURLForModificationParameter", M::get,
                                           "/api/v1/file_uploads/part_url", true};
inline constexpr Route completeModificationUpload{"CompleteMultiPartUploadForModificationParameter", M::post,
                                                  "/api/v1/file_uploads/complete", true};
inline constexpr Route abortModificationUpload{"AbortMultiPartUploadForModificationParameter", M::delete_,
                                               "/api/v1/file_uploads", true};

/// Every route once (the credential route serves both grant types).
inline constexpr std::array<const Route*, 26> all{
    &credential, &authenticatedUser, &currentEnterprise, &item, &myFolder, &myVolumes, &listing,
    &download, &thumbnail, &search, &events, &createFolder, &renameFolder, &renameFile, &move,
    &trashFolder, &trashFile, &knock, &createUpload, &uploadPartURL, &completeUpload, &abortUpload,
    &createModificationUpload, &modificationPartURL, &completeModificationUpload, &abortModificationUpload,
};

}  // namespace orvane::WebService::Routes

namespace orvane {

/// Request headers of the web API.
namespace APIHeader {
// Goes with routes whose authorized flag is set, so the two token requests are sent without it.
inline constexpr const char* authorization = "Authorization";       // "Bearer <access token>"
inline constexpr const char* deviceDigest = "X-Orvane-Device-Digest";  // WebConnection::deviceDigest
inline constexpr const char* deviceUUID = "X-Orvane-Device-UUID";      // WebConnection::deviceUUID
inline constexpr const char* contentType = "Content-Type";          // "application/json" with a body
inline constexpr const char* accept = "Accept";                     // "application/json"
}  // namespace APIHeader

}  // namespace orvane
