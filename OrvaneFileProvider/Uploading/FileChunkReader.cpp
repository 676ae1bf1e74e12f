/*
 * Copies byte ranges of one open source into part files, hashing each piece between reading and
 * writing it. The descriptor's read position and the buffer are shared by all calls, so
 * readToTempFile holds the mutex from the seek to the end of copyLocked.
 */
#include "OrvaneFileProvider/Uploading/FileChunkReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Common/ZurizivoError.h"
#include "OrvaneFileProvider/TemporaryFile.h"
#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/Digest.h"
#include "Platform/Foundation/UUID.h"

namespace orvane {

namespace {

[[noreturn]] void throwSystemError(const char* what) {
    // Reads errno, so call it straight after the failed call, before anything can overwrite it.
    throw std::system_error(errno, std::generic_category(), what);
}

// A write may accept fewer bytes than asked, so it goes on from the first unwritten byte; an
// interrupted write is simply repeated.
void writeAll(int out, const std::uint8_t* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(out, bytes, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwSystemError("Cannot write the part file");
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

}  // namespace

FileChunkReader::FileChunkReader(const std::filesystem::path& fileURL, std::filesystem::path tempDir)
    : logger_("FileChunkReader"), tempDir_(std::move(tempDir)) {
    handle_ = ::open(fileURL.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle_ < 0) throwSystemError("Cannot open the file to upload");
}

FileChunkReader::~FileChunkReader() { ::close(handle_); }

FileChunkReader::Chunk FileChunkReader::readToTempFile(std::pair<std::int64_t, std::int64_t> range) {
    std::lock_guard lock(mutex_);
    // The previous copy left the position at its own end, so each one seeks first. Failing here
    // leaves no part file to delete.
    if (::lseek(handle_, range.first, SEEK_SET) < 0) throwSystemError("Cannot position the file to upload");

    const std::filesystem::path url = tempDir_ / (foundation::UUID::random().uuidString() + ".part");
    // O_EXCL refuses a path that exists already, so no other file is overwritten.
    const int out = ::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        logger_.error("Failed to create temp file at " + url.string());
        throw ZurizivoError::localFailure("The part file cannot be created.");
    }
    try {
        std::string contentMD5 = copyLocked(range, out);
        ::close(out);
        return Chunk{url, std::move(contentMD5)};
    } catch (...) {
        ::close(out);
        removeTemporaryFile(url);
        throw;
    }
}

std::string FileChunkReader::copyLocked(std::pair<std::int64_t, std::int64_t> range, int out) {
    // A range of 20 MiB takes reads of 8, 8 and 4 MiB when each is filled. An empty range skips
    // the loop and gives an empty file with the MD5 of zero bytes.
    std::int64_t remaining = range.second - range.first;
    foundation::MD5 digest;
    while (remaining >= 1) {
        const auto wanted = static_cast<std::size_t>(std::min(remaining, maximumReadLength));
        if (buffer_.size() < wanted) buffer_.resize(wanted);
        const ssize_t got = ::read(handle_, buffer_.data(), wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwSystemError("Cannot read the file to upload");
        }
        if (got == 0) throw ZurizivoError::localFailure("The file ended before the part did.");
        // Only the bytes actually read count, as a read may return less than wanted.
        digest.update(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(got)));
        writeAll(out, buffer_.data(), static_cast<std::size_t>(got));
        remaining -= got;
    }
    const auto md5 = digest.finalize();
    return foundation::base64EncodedString(std::span<const std::uint8_t>(md5.data(), md5.size()));
}

}  // namespace orvane
