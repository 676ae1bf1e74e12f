#include "OrvaneFileProvider/Uploading/FileChunkReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>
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

// Writes the blocks handed to it, one at a time, on a thread of its own,
// while the caller reads and digests the next one.
class BlockWriter {
public:
    explicit BlockWriter(int out) : out_(out), thread_([this] { run(); }) {}
    ~BlockWriter() {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !pending_; });  // the block in flight is not abandoned
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Waits for the block before, then hands this one over; throws what
    // writing an earlier block threw.
    void write(const std::uint8_t* bytes, std::size_t length) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !pending_; });
            if (failure_) std::rethrow_exception(failure_);
            bytes_ = bytes;
            length_ = length;
            pending_ = true;
        }
        changed_.notify_all();
    }
    // Waits until every block is written; throws what writing one threw.
    void finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !pending_; });
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return pending_ || stopping_; });
            if (!pending_) return;
            lock.unlock();
            std::exception_ptr failure;
            try {
                writeAll(out_, bytes_, length_);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (failure && !failure_) failure_ = failure;
            pending_ = false;
            changed_.notify_all();
        }
    }

    const int out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::uint8_t* bytes_ = nullptr;  // guarded by mutex_
    std::size_t length_ = 0;               // guarded by mutex_
    bool pending_ = false;                 // guarded by mutex_
    bool stopping_ = false;                // guarded by mutex_
    std::exception_ptr failure_;           // guarded by mutex_
    std::thread thread_;                   // last: started once the rest is set up
};

}  // namespace

FileChunkReader::FileChunkReader(const std::filesystem::path& fileURL, std::filesystem::path tempDir)
    : logger_("FileChunkReader"), tempDir_(std::move(tempDir)) {
    handle_ = ::open(fileURL.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle_ < 0) throwSystemError("Cannot open the file to upload");
}

FileChunkReader::~FileChunkReader() { ::close(handle_); }

FileChunkReader::Chunk FileChunkReader::readToTempFile(std::pair<std::int64_t, std::int64_t> range) {
    {
        // Waits for its turn: no copy running, and none waiting that starts
        // before this one.
        std::unique_lock lock(mutex_);
        const auto place = waiting_.insert(range.first);
        turns_.wait(lock, [&] { return !copying_ && waiting_.begin() == place; });
        waiting_.erase(place);
        copying_ = true;
    }
    struct EndOfTurn {
        FileChunkReader& reader;
        ~EndOfTurn() {
            {
                std::lock_guard lock(reader.mutex_);
                reader.copying_ = false;
            }
            reader.turns_.notify_all();
        }
    } endOfTurn{*this};

    if (::lseek(handle_, range.first, SEEK_SET) < 0) throwSystemError("Cannot position the file to upload");

    const std::filesystem::path url = tempDir_ / (foundation::UUID::random().uuidString() + ".part");
    const int out = ::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        logger_.error("Failed to create temp file at " + url.string());
        throw ZurizivoError::localFailure("The part file cannot be created.");
    }
    try {
        std::string contentMD5 = copyInTurn(range, out);
        ::close(out);
        return Chunk{url, std::move(contentMD5)};
    } catch (...) {
        ::close(out);
        removeTemporaryFile(url);
        throw;
    }
}

std::string FileChunkReader::copyInTurn(std::pair<std::int64_t, std::int64_t> range, int out) {
    constexpr std::int64_t blockLength = maximumReadLength / 2;
    std::int64_t remaining = range.second - range.first;
    foundation::MD5 digest;
    // Fills the block with the next bytes of the range and digests them.
    const auto readBlock = [&](std::vector<std::uint8_t>& block) {
        const auto wanted = static_cast<std::size_t>(std::min(remaining, blockLength));
        if (block.size() < wanted) block.resize(wanted);
        std::size_t filled = 0;
        while (filled < wanted) {
            const ssize_t got = ::read(handle_, block.data() + filled, wanted - filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                throwSystemError("Cannot read the file to upload");
            }
            if (got == 0) throw ZurizivoError::localFailure("The file ended before the part did.");
            filled += static_cast<std::size_t>(got);
        }
        digest.update(std::span<const std::uint8_t>(block.data(), filled));
        remaining -= static_cast<std::int64_t>(filled);
        return filled;
    };
    if (remaining <= blockLength) {
        if (remaining > 0) {
            const std::size_t length = readBlock(blocks_[0]);
            writeAll(out, blocks_[0].data(), length);
        }
    } else {
        BlockWriter writer(out);
        for (int current = 0; remaining >= 1; current ^= 1) {
            const std::size_t length = readBlock(blocks_[current]);
            writer.write(blocks_[current].data(), length);
        }
        writer.finish();
    }
    const auto md5 = digest.finalize();
    return foundation::base64EncodedString(std::span<const std::uint8_t>(md5.data(), md5.size()));
}

}  // namespace orvane
