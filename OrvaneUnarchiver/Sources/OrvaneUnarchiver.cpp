#include "OrvaneUnarchiver/Sources/OrvaneUnarchiver.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "OrvaneUnarchiver/Sources/ArchivePaths.h"
#include "OrvaneUnarchiver/Sources/OrvaneUnarchiverClientProtocol.h"
#include "OrvaneUnarchiver/Sources/PosixOperationSet.h"
#include "OrvaneUnarchiver/Sources/TarExtraction.h"
#include "OrvaneUnarchiver/Sources/TarStatus.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/XPC/XPCListener.h"

namespace orvane {

// The progress state of one request, handed to the engine as its user
// pointer.
struct OrvaneUnarchiver::Request {
    OrvaneUnarchiver* owner = nullptr;
    std::shared_ptr<OrvaneUnarchiverClientProtocol> progressClient;
    // None until the first message: the first chunk is always reported.
    std::optional<double> lastProgressTime;
};

OrvaneUnarchiver::Clock OrvaneUnarchiver::systemClock() {
    return [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
}

OrvaneUnarchiver::OrvaneUnarchiver(Clock clock) : ops(&posixOperationSet()), clock_(std::move(clock)) {}

void OrvaneUnarchiver::unarchive(const std::string& atPath, Completion completion) {
    logger.info("Enter");
    {
        std::lock_guard lock(_isCancelledLock);
        _isCancelled = false;
    }
    auto request = std::make_shared<Request>();
    if (auto carrier = connection.lock()) {
        request->progressClient = carrier->remoteObjectProxy<OrvaneUnarchiverClientProtocol>();
    }
    auto transaction = std::make_shared<foundation::XPCTransaction>();
    foundation::Task(
        [weak = weak_from_this(), path = atPath, completion = std::move(completion), request,
         transaction]() mutable {
            if (auto self = weak.lock()) {
                request->owner = self.get();
                auto [url, status] = self->extract(path, *request);
                completion(std::move(url), status);
            }
            // Everything let go before the transaction ends, so nothing of
            // this request runs once the service may exit.
            completion = nullptr;
            request.reset();
            weak.reset();
            transaction.reset();
        },
        foundation::TaskPriority::background);
}

void OrvaneUnarchiver::cancelUnarchive() {
    logger.info("Enter");
    std::lock_guard lock(_isCancelledLock);
    _isCancelled = true;
}

bool OrvaneUnarchiver::isCancelled() {
    std::lock_guard lock(_isCancelledLock);
    return _isCancelled;
}

std::pair<std::optional<foundation::URL>, std::int32_t> OrvaneUnarchiver::extract(const std::string& archivePath,
                                                                               Request& request) {
    const std::string destination = destinationFolder(archivePath);
    // No file has a name holding a NUL byte; cut short at it, the name would
    // mean another file.
    const auto namesAFile = [](const std::string& path) { return path.find('\0') == std::string::npos; };
    if (!namesAFile(destination) || ::mkdir(destination.c_str(), 0777) != 0) {
        const std::int32_t status = namesAFile(destination) && errno == EEXIST ? TarStatus::existsSameFolder
                                                                              : TarStatus::createFolderFailed;
        logger.error("error: " + std::to_string(status));
        return {std::nullopt, status};
    }
    TarContext* context =
        namesAFile(archivePath) ? tarStartExtraction(archivePath.c_str(), destination.c_str(), ops) : nullptr;
    if (!context) {
        logger.error("error: " + std::to_string(TarStatus::errorStartTarExtractionFailed));
        return {std::nullopt, TarStatus::errorStartTarExtractionFailed};
    }
    std::int32_t status;
    do {
        // Between entries as well as after each chunk: an archive of many
        // empty files has no chunks to stop after.
        status = isCancelled() ? TarStatus::cancelled
                               : tarExtractItem2(context, &OrvaneUnarchiver::progress, &request);
    } while (status == TarStatus::success);
    tarEndExtraction(context);

    if (status == TarStatus::cancelled) {
        std::error_code ignored;
        std::filesystem::remove_all(destination, ignored);
        return {std::nullopt, TarStatus::cancelled};
    }
    if (status == TarStatus::endOfArchive) {
        std::error_code error;
        auto absolute = std::filesystem::absolute(destination, error);
        // Not normalised: below a symbolic link, "a/../b" is not "b".  The
        // text is percent-encoded, so it always parses.
        return {foundation::URL::parse(folderURL(error ? destination : absolute.string())),
                TarStatus::success};
    }
    logger.error("error: " + std::to_string(status));
    return {std::nullopt, status};
}

int OrvaneUnarchiver::progress(TarContext* context, void* user) {
    auto& request = *static_cast<Request*>(user);
    const double now = request.owner->clock_();
    if (!request.lastProgressTime || now - *request.lastProgressTime >= progressInterval) {
        request.lastProgressTime = now;
        if (request.progressClient) {
            request.progressClient->unarchiveProgress(static_cast<std::int64_t>(context->bytesConsumed));
        }
    }
    return request.owner->isCancelled() ? 1 : 0;
}

}  // namespace orvane
