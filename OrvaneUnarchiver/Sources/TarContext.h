#pragma once

#include <cstdint>

#include "OrvaneUnarchiver/Sources/OperationSet.h"

namespace orvane {

// The size of the engine's single buffer: each header block, the pax data and
// each data chunk pass through it in turn.
inline constexpr std::int64_t tarBufferSize = 4 * 1024 * 1024;

// One extraction, from `tarStartExtraction` to `tarEndExtraction`.  Made and
// given back through the caller's `allocate` and `release`.
struct TarContext {
    // The archive's handle from `openReadableFile`.
    void* archive;
    // Archive bytes consumed so far: every byte read (headers, pax data, file
    // data with its padding) and, at the end, 512 for the second end block.
    std::uint64_t bytesConsumed;
    // The caller's destination folder; not copied, valid until the end.
    const char* destFolder;
    // The caller's operations; not copied, valid until the end.
    const OperationSet* ops;
    // `tarBufferSize` bytes from `allocate`.
    unsigned char* buffer;
};

}  // namespace orvane
