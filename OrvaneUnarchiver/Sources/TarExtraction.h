#pragma once

#include <cstdint>

#include "OrvaneUnarchiver/Sources/OperationSet.h"
#include "OrvaneUnarchiver/Sources/TarContext.h"
#include "OrvaneUnarchiver/Sources/TarHeader.h"
#include "OrvaneUnarchiver/Sources/TarStatus.h"

// The tar extraction engine: reads ustar archives (with pax "path" and "size"
// records) and writes their regular files and folders below a destination
// folder.  It allocates nothing and touches no file of its own: everything
// goes through the caller's `OperationSet`.  It has no global state; a context
// is used by one thread at a time.
//
// Calling order: `tarStartExtraction`; `tarExtractItem2` while it returns
// `TarStatus::success`; then `tarEndExtraction` once, whatever the last status
// (not after a failed start).

namespace orvane {

// Called after every data chunk with the context and the caller's pointer;
// returns non-zero to cancel.
using TarProgressCallback = int (*)(TarContext* context, void* user);

// Opens the archive and allocates the context and its buffer.  Null when a
// path is null or empty, the archive cannot be opened or memory cannot be
// had.  `destFolder` must name an existing folder; it and `ops` are kept as
// pointers and must stay valid until `tarEndExtraction`.
TarContext* tarStartExtraction(const char* archivePath, const char* destFolder,
                               const OperationSet* ops);

// Extracts the next entry (a pax header counts together with the entry it
// describes).  Returns a `TarStatus` code: `success` to call again,
// `endOfArchive` at the end, anything else is a failure or a cancel.
std::int32_t tarExtractItem2(TarContext* context, TarProgressCallback progress, void* user);

// Closes the archive and gives back the buffer and the context; returns 0.
std::int32_t tarEndExtraction(TarContext* context);

}  // namespace orvane
