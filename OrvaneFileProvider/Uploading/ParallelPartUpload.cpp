// All parts of a non-empty file, at most four in flight.
//
// Every part becomes a child of one task group at once (ten thousand parts
// cost ten thousand queued closures, run by a few worker threads); a
// semaphore of four slots decides which of them work.  A part holds its slot
// from before it asks for its address until its transfer has ended, retry
// waits included, and creates its part file only while it holds the slot
// and deletes it before giving the slot back, so at most four part files
// exist at any moment.  Copies into part files go one at a time through the
// shared reader; up to four transfers run meanwhile.
//
// The first part that fails cancels the transfers of every other part (the
// registry) and the parts themselves (the group); the call fails with that
// part's error once every part has ended.  Cancelling the operation's
// progress does the same through the handler installed here.
#include <map>

#include "Common/Helpers.h"
#include "OrvaneFileProvider/Extension.h"
#include "OrvaneFileProvider/TemporaryFile.h"
#include "OrvaneFileProvider/Uploading/AsyncSemaphore.h"
#include "OrvaneFileProvider/Uploading/ChainedCancellationHandler.h"
#include "OrvaneFileProvider/Uploading/FileChunkReader.h"
#include "OrvaneFileProvider/Uploading/MultiPartUploadParameter.h"
#include "OrvaneFileProvider/Uploading/PartUploader.h"
#include "OrvaneFileProvider/Uploading/UploadTaskRegistry.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/TaskGroup.h"

namespace orvane {

namespace {

constexpr std::int64_t kPartsInFlight = 4;
// Worker threads of the group: more than the slots, so that a freed slot goes
// to a part already waiting for it rather than to a thread still to start.
constexpr std::size_t kPartWorkers = 8;

// Removes a part file when the part's work ends, however it ends.
class PartFile {
public:
    explicit PartFile(std::filesystem::path url) : url_(std::move(url)) {}
    ~PartFile() { remove(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    void remove() {
        if (!url_.empty()) removeTemporaryFile(url_);
        url_.clear();
    }

private:
    std::filesystem::path url_;
};

}  // namespace

std::vector<std::string> Extension::uploadParts(const std::filesystem::path& of, const std::string& to,
                                                const MultiPartUploadParameter& parameter, const std::string& s3Key,
                                                std::int64_t fileSize, std::uint64_t partSize,
                                                const std::shared_ptr<foundation::Progress>& progress) {
    const auto partRanges = ranges(fileSize, static_cast<std::int64_t>(partSize));
    const std::size_t totalParts = partRanges.size();
    const std::string total = std::to_string(totalParts);
    logger_.debug("📦 uploadParts: fileSize=" + std::to_string(fileSize) + " bytes, partSize=" +
                  std::to_string(partSize) + " bytes, totalParts=" + total);
    progress->setTotalUnitCount(fileSize);

    AsyncSemaphore semaphore(kPartsInFlight);
    const auto registry = std::make_shared<UploadTaskRegistry>();
    FileChunkReader reader(of, tempDir_);
    const PartUploader uploader{*connection_, logger_};

    ChainedCancellationHandler onCancel(progress, [registry, logger = logger_](const auto& saved) {
        logger.debug("📦 uploadParts: cancellationHandler fired — cancelling all URLSessionTasks");
        registry->cancelAll();
        if (saved) saved();
    });

    // The part procedure; ends with (part number, ETag) or throws.
    const auto uploadPart = [&](std::uint64_t n, std::pair<std::int64_t, std::int64_t> range) {
        const std::string prefix = "📦 part[" + std::to_string(n) + "/" + total + "]";
        const std::int64_t length = range.second - range.first;
        logger_.debug(prefix + ": waiting for semaphore");
        semaphore.acquire();  // throws, holding nothing, when cancelled while waiting
        bool holdsSlot = true;
        try {
            logger_.debug(prefix + ": semaphore acquired");
            const auto stopWhenCancelled = [&](const char* where) {
                if (!foundation::Task::isCancelled()) return;
                logger_.debug(prefix + ": cancelled after " + where);
                throw foundation::CancellationError();
            };
            stopWhenCancelled("semaphore acquire");
            logger_.debug("👺 Begin uploading task: " + std::to_string(n) + " / " + total);
            logger_.debug(prefix + ": fetching presigned URL");
            const foundation::URL address = uploader.fetchPresignedURL(parameter, to, s3Key, n);
            logger_.debug(prefix + ": presigned URL obtained");
            stopWhenCancelled("presigned URL");
            logger_.debug(prefix + ": reading chunk [" + std::to_string(range.first) + "..<" +
                          std::to_string(range.second) + "] (" + std::to_string(length) + " bytes) to temp file");
            const FileChunkReader::Chunk chunk = reader.readToTempFile(range);
            PartFile partFile(chunk.url);
            logger_.debug(prefix + ": temp file ready at " + chunk.url.filename().string());
            logger_.debug(prefix + ": uploading " + std::to_string(length) + " bytes from file");
            const std::string eTag =
                uploader.retry(PartUploader::maxAttempts, PartUploader::initialDelay, PartUploader::multiplier, [&] {
                    return uploader.uploadOnce(chunk.url, chunk.contentMD5, address, *registry, progress, length);
                });
            logger_.debug(prefix + ": upload complete, eTag=" + eTag);
            stopWhenCancelled("upload");
            partFile.remove();  // before the slot goes to the next part
            holdsSlot = false;
            semaphore.release();
            logger_.debug(prefix + ": semaphore released");
            return std::pair(n, eTag);
        } catch (...) {
            if (holdsSlot) {
                semaphore.release();
                logger_.debug(prefix + ": semaphore released (on error)");
            }
            throw;
        }
    };

    std::map<std::uint64_t, std::string> eTags;
    {
        // Declared after everything its children use, so it ends (waiting
        // for every child) before any of that goes.
        foundation::TaskGroup<std::pair<std::uint64_t, std::string>> group(kPartWorkers);
        for (std::size_t index = 0; index < totalParts; ++index) {
            const std::uint64_t n = index + 1;
            if (foundation::Task::isCancelled()) {
                logger_.debug("📦 uploadParts: cancelled before adding task " + std::to_string(n));
                registry->cancelAll();
                throw foundation::CancellationError();
            }
            group.addTask([&uploadPart, n, range = partRanges[index]] { return uploadPart(n, range); },
                          foundation::TaskPriority::utility);
            logger_.debug("👺 Add uploading task: " + std::to_string(n) + " / " + total);
        }
        logger_.debug("📦 uploadParts: all tasks added, waiting for completion");
        try {
            while (auto result = group.next()) {
                logger_.debug("👺 Finish uploading task: " + std::to_string(result->first) + " / " + total +
                              " eTag=" + result->second);
                eTags.emplace(result->first, std::move(result->second));
            }
        } catch (...) {
            logger_.error("❌️ uploadParts: task group failed: " +
                          foundation::toError(std::current_exception()).localizedDescription());
            logger_.debug("📦 uploadParts: cancelling all remaining URLSessionTasks");
            registry->cancelAll();
            group.cancelAll();
            throw;  // the group waits for every other part as it goes
        }
    }
    logger_.debug("📦 uploadParts: all parts completed, collected " + std::to_string(eTags.size()) + " eTags");
    std::vector<std::string> ordered;
    ordered.reserve(eTags.size());
    for (auto& [n, eTag] : eTags) ordered.push_back(std::move(eTag));
    return ordered;
}

}  // namespace orvane
