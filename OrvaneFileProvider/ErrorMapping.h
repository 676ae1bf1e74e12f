// The errors the extension hands to the system.
//
// The system acts on errors of the file-provider domain and on a few Cocoa
// errors by their codes, so every failure that reaches the extension's
// boundary is turned into one of those (first match wins):
//   file-provider or Cocoa error          -> itself
//   POSIX error (the platform's own file
//   operations, foundation::toError)      -> itself
//   URL error -999 (cancelled)            -> Cocoa 3072 (user cancelled), no user info
//   any other URL error                   -> serverUnreachable (-1004)
//   OrvaneError with an HTTP status       -> mapHTTPStatus
//   OrvaneError without a status          -> serverUnreachable
//   anything else                         -> serverUnreachable
// By status: 401, 408, 429 -> serverUnreachable (401 too: never
// notAuthenticated); 403 -> Cocoa 257 (no permission); 404 -> noSuchItem
// for the identifier; other 4xx -> noSuchItem; everything else ->
// serverUnreachable.
//
// THREAD-SAFETY: pure functions.
#pragma once

#include <exception>

#include "Platform/FileProvider/Framework/ItemIdentifier.h"
#include "Platform/Foundation/Error.h"

namespace orvane {

foundation::Error mapError(std::exception_ptr error, const fileprovider::ItemIdentifier& identifier);
// The same for an error already in its domain/code form (an OrvaneError in
// that form carries its status in the user info).
foundation::Error mapError(const foundation::Error& error, const fileprovider::ItemIdentifier& identifier);

foundation::Error mapHTTPStatus(int status, const fileprovider::ItemIdentifier& identifier);

}  // namespace orvane
