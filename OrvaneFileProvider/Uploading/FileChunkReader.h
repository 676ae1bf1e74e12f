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
// Copies are made one at a time, so while several parts upload at once their
// part files are filled strictly one after another; of the parts waiting for
// their turn, the one that starts first in the source goes first, so the
// source is read in order and the last part (the smallest) is cut last.
// The digest is computed in the same single pass that copies: a range longer
// than one block is read and digested block by block while the block before
// it is written by a helper thread, so reading, digesting and writing
// overlap.  Memory is two blocks of half of maximumReadLength (8 MiB).
//
// Failures: the system's error (std::system_error) when the source cannot be
// opened, positioned or read or the part file cannot be written;
// `ZurizivoError` of the local-failure kind when the part file cannot be
// created (after the line "Failed to create temp file at " and its path) or
// the source ends before the range does.
//
// THREAD-SAFETY: every member may be called from any thread at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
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
    // Called by the copy whose turn it is.
    std::string copyInTurn(std::pair<std::int64_t, std::int64_t> range, int out);

    const AppLog logger_;
    const std::filesystem::path tempDir_;
    std::mutex mutex_;
    std::condition_variable turns_;
    bool copying_ = false;                  // guarded by mutex_: one copy at a time
    std::multiset<std::int64_t> waiting_;  // guarded by mutex_: the starts of the copies waiting
    // Used only by the copy whose turn it is:
    int handle_ = -1;                       // (its read position)
    std::vector<std::uint8_t> blocks_[2];
};

}  // namespace orvane
