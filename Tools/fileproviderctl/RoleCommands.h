// fileproviderctl's commands for the extension's optional roles: keyword
// search, thumbnails and custom actions.  Each loads the extension the way
// the system does and drives the role's entry point as the system would.
//
//   search QUERY
//       Follows the pages to the end; prints one line per result:
//       {"identifier", "filename", "contentType", "documentSize",
//        "creationDate", "contentModificationDate", "lastUsedDate"}
//       (absent values are null, dates ISO 8601).
//   thumbnail ID... --size N --out DIR [--cancel-after K]
//       Asks for N x N thumbnails (N a decimal number, fractions allowed)
//       and writes each delivered image to DIR (made with the first image
//       when missing, so a call that writes none leaves none) as the
//       identifier, percent-encoded, with an extension for PNG, JPEG, GIF
//       and WebP images.  Prints one line per identifier:
//       {"identifier", "outcome": "written", "file", "size"},
//       {"identifier", "outcome": "failed", "error": {"domain", "code",
//        "description"}}, or, for an item that got no answer because the
//       call was cancelled, {"identifier", "outcome": "none"}.
//       --cancel-after K cancels the call once K answers have arrived.
//       Exits 1 (with an error line) when the call or any item failed.
//   action ACTION_ID ID... [--dry-run]
//       Looks each item up first (an item that does not exist fails the
//       command), then performs the custom action; prints {"action", "items",
//       "outcome": "done"}.  With --dry-run the pasteboard and the workspace
//       only record: the line also holds "copied" (the texts put on the
//       pasteboard) and "opened" (the URLs that would have been opened).
//
// A failure prints "error: DOMAIN CODE: DESCRIPTION" on standard error and
// the command exits with status 1, as every command does.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/FileProvider/Framework/Domain.h"

namespace fileproviderctl {

// Each throws a foundation::Error for a usage error (NSPOSIXErrorDomain 22)
// or the failure it met.
void runSearchCommand(const fileprovider::Domain& domain, const std::filesystem::path& plugin,
                      const std::vector<std::string>& arguments);
void runThumbnailCommand(const fileprovider::Domain& domain, const std::filesystem::path& plugin,
                         const std::vector<std::string>& arguments);
void runActionCommand(const fileprovider::Domain& domain, const std::filesystem::path& plugin,
                      const std::vector<std::string>& arguments);

}  // namespace fileproviderctl
