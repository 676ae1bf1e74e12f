#pragma once

#include <cstdint>

namespace orvane {

// The table of operations through which the tar extraction engine does all of
// its memory allocation and file and folder access.  The caller fills every
// field; the engine calls them without checking.  Paths are NUL-terminated
// UTF-8 byte strings; a file handle is an opaque pointer.
struct OperationSet {
    // A block of at least `size` bytes, or null when none is available.
    void* (*allocate)(std::int64_t size);
    // Gives back a block from `allocate`.
    void (*release)(void* block);
    // Opens the archive for reading from its start; null on failure.
    void* (*openReadableFile)(const char* path);
    // Creates the output file, or truncates an existing one; null on failure.
    void* (*openWritableFile)(const char* path);
    // Reads up to `size` bytes into `buffer` and returns how many it read;
    // fewer than `size` only at the end of the file or on an error.
    std::int64_t (*readFileData)(void* handle, std::int64_t size, void* buffer);
    // Writes `size` bytes and returns how many it wrote.
    std::int64_t (*writeFileData)(void* handle, std::int64_t size, const void* buffer);
    // Closes the handle.
    void (*closeFile)(void* handle);
    // Creates one folder whose parent exists; 0 on success, non-zero on
    // failure (also when it already exists).
    std::int32_t (*createFolder)(const char* path);
    // Sets the access and modification times of `path` to `seconds` since
    // 1970.  The engine ignores the result.
    std::int32_t (*setTimestamp)(const char* path, std::uint32_t seconds);
};

}  // namespace orvane
