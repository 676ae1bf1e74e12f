// The file-provider system's error domain: the codes it acts on and the
// errors it expects for a missing item and a refused deletion.
//
// The system reacts to these codes (it retries after serverUnreachable, asks
// the user to sign in after notAuthenticated, drops its copy after
// noSuchItem, re-lists everything after syncAnchorExpired), so an extension
// must hand over exactly these.
//
// NOTE: codes are append-only; never renumber or reuse one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/FileProvider/Framework/ItemIdentifier.h"
#include "Platform/Foundation/Error.h"

namespace fileprovider {

class Item;

inline constexpr std::int64_t kErrorNotAuthenticated = -1000;
inline constexpr std::int64_t kErrorFilenameCollision = -1001;
inline constexpr std::int64_t kErrorSyncAnchorExpired = -1002;
inline constexpr std::int64_t kErrorPageExpired = -1002;
inline constexpr std::int64_t kErrorInsufficientQuota = -1003;
inline constexpr std::int64_t kErrorServerUnreachable = -1004;
inline constexpr std::int64_t kErrorNoSuchItem = -1005;
inline constexpr std::int64_t kErrorDeletionRejected = -1006;
inline constexpr std::int64_t kErrorDirectoryNotEmpty = -1007;
inline constexpr std::int64_t kErrorProviderNotFound = -2001;
inline constexpr std::int64_t kErrorCannotSynchronize = -2005;
inline constexpr std::int64_t kErrorUnsyncedEdits = -2007;
inline constexpr std::int64_t kErrorDomainDisabled = -2011;

// User-info keys of the errors below.
inline constexpr std::string_view kNonExistentItemIdentifierKey = "fileprovider.nonExistentItemIdentifier";
inline constexpr std::string_view kItemIdentifierKey = "fileprovider.itemIdentifier";

// An error of the file-provider domain with an empty user info.
foundation::Error fileProviderError(std::int64_t code);

// noSuchItem naming the identifier the system asked for.
foundation::Error errorForNonExistentItem(const ItemIdentifier& identifier);

// deletionRejected naming the item that was not deleted.
foundation::Error errorForRejectedDeletion(const Item& item);

// A sentence for the user: the error's own description when it carries one,
// otherwise the meaning of a known code of the file-provider or Cocoa
// domain, otherwise the generic sentence of `foundation::Error`.
std::string describe(const foundation::Error& error);

}  // namespace fileprovider
