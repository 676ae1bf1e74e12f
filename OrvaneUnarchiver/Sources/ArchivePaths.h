// Where an archive is extracted to, and the file URLs that name folders on
// the wire.
//
// The destination is the archive's path with its last path extension
// removed.  The extension is what follows the last "." of the last path
// component, where that "." is not the component's first character:
//   "/a/b.orvanezip" -> "/a/b"      "/a/b.tar.orvanezip" -> "/a/b.tar"
//   "/a/b."          -> "/a/b"      "/a/.orvanezip"      -> "/a/.orvanezip"
//   "/a.d/b"         -> "/a.d/b"    "/a/b/"              -> "/a/b/"
// A path without an extension is its own destination (which exists, so the
// service refuses it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

std::string destinationFolder(std::string_view archivePath);

// "file://" and the absolute path, percent-encoded, with a trailing "/".
std::string folderURL(std::string_view absolutePath);

// The path of a "file://" URL with an empty or "localhost" host, decoded and
// without a trailing "/" (except for the root); none for any other text.
std::optional<std::string> pathOfFileURL(std::string_view url);

}  // namespace orvane
