// Cuts parts out of the file being uploaded: each call copies one byte range
// of the source into a new part file and computes the MD5 of those bytes on
// the way, so the part can be sent from a file with its "Content-MD5".
//
// One reader serves all parts of one upload through one read handle, open
// from construction to destruction.  A part file is named by a new random
// UUID and ".part", directly inside the temporary directory, mode 0600; the
// caller owns the returned file and deletes it.  A call that fails after it
// created its part file deletes that file before the error leaves, so a
// failed copy leaves nothing behind.
//
// Copies are made one at a time (a mutex held for the whole copy), so while
// several parts upload at once their part files are filled strictly one
// after another and the source is read in order.  Memory is one buffer of at
// most 8 MiB; the digest is computed in the same single pass that copies.
//
// Failures: the system's error (std::system_error) when the source cannot be
// opened, positioned or read or the part file cannot be written;
// `ZurizivoError` of the local-failure kind when the part file cannot be
// created (after the line "Failed to create temp file at " and its path) or
// the source ends before the range does.
//
// THREAD-SAFETY: every member may be called from any thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Common/AppLog.h"

namespace orvane {

class FileChunkReader {
public:
    // The largest piece read and written at once.
    static constexpr std::int64_t maximumReadLength = 8 * 1024 * 1024;

    struct Chunk {
        std::filesystem::path url;  // the new part file
        std::string contentMD5;     // standard Base64 of its MD5 digest
    };

    // Opens `fileURL` for reading; throws the system's error when it cannot.
    FileChunkReader(const std::filesystem::path& fileURL, std::filesystem::path tempDir);
    ~FileChunkReader();
    FileChunkReader(const FileChunkReader&) = delete;
    FileChunkReader& operator=(const FileChunkReader&) = delete;

    // Copies the half-open range [first, second) of the source (first >= 0).
    Chunk readToTempFile(std::pair<std::int64_t, std::int64_t> range);

private:
    // Copies the range into `out`; answers the Base64 MD5 of what it copied.
    std::string copyLocked(std::pair<std::int64_t, std::int64_t> range, int out);

    const AppLog logger_;
    const std::filesystem::path tempDir_;
    std::mutex mutex_;                 // held for a whole copy: copies never interleave
    int handle_ = -1;                  // guarded by mutex_ (its read position)
    std::vector<std::uint8_t> buffer_; // guarded by mutex_
};

}  // namespace orvane
