// The entry of the multipart upload: part size, create, parts (or the one
// empty part of an empty file), complete; abort once the upload exists and
// anything fails or the operation's progress is cancelled.
//
// Handler chain on the progress while parts are sent (newest first): the
// parts' handler (cancels their transfers), this driver's (starts the
// abort), the operation's own (cancels the operation's task and answers the
// system).  Each layer puts its saved handler back when its call ends.
//
// The abort is sent at most once per upload, decided by one flag set by
// whoever starts it: the progress's handler (in a task of its own, not
// awaited, so the cancelling thread never blocks) or the failure path (which
// waits for it).  A cancellation that came before the handler was installed
// runs the handler at once on installation, so it aborts as well.
#include <atomic>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Common/Helpers.h"
#include "Common/Records/MultiPartUpload.h"
#include "Common/WebService/UploadParameters.h"
#include "Common/ZurizivoError.h"
#include "OrvaneFileProvider/Extension.h"
#include "OrvaneFileProvider/TemporaryFile.h"
#include "OrvaneFileProvider/Uploading/APIAnswer.h"
#include "OrvaneFileProvider/Uploading/ChainedCancellationHandler.h"
#include "OrvaneFileProvider/Uploading/ModifyingMultiPartUploadParameter.h"
#include "OrvaneFileProvider/Uploading/MultiPartUploadParameter.h"
#include "OrvaneFileProvider/Uploading/PartUploader.h"
#include "OrvaneFileProvider/Uploading/UploadTaskRegistry.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UUID.h"

namespace orvane {

namespace {

constexpr std::uint64_t kSmallPartSize = 314'572'800;       // 300 MiB
constexpr std::uint64_t kLargePartSize = 5'368'709'120;     // 5 GiB
constexpr std::int64_t kMaximumParts = 10'000;
constexpr std::int64_t kSmallPartLimit = kMaximumParts * static_cast<std::int64_t>(kSmallPartSize);
constexpr std::int64_t kLargePartLimit = kMaximumParts * static_cast<std::int64_t>(kLargePartSize);

// The Base64 MD5 of zero bytes.
constexpr const char* kEmptyMD5 = "1B2M2Y8AsgTpgAmY7PhCfg==";

// Sends the abort request; a failure is logged, never thrown.
void sendAbort(const WebConnection& connection, const AppLog& logger, const AnyAPIParameter& request) noexcept {
    try {
        connection.makeAPICall(request, std::nullopt, true);
    } catch (...) {
        logger.error("❌️ makeAPICall for abort multipart failed: " +
                     foundation::toError(std::current_exception()).localizedDescription());
    }
}

// The start time of a process (in clock ticks since boot); none when it is
// gone.  With the process id it names one process, whatever ids are reused.
std::optional<std::string> processStart(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) return field;
    }
    return std::nullopt;
}

constexpr const char* kOpenUploadPrefix = "open-upload-";

// The record of one open upload, removed when the upload ends in this run.
class OpenUploadRecord {
public:
    OpenUploadRecord(const std::filesystem::path& folder, const std::string& to, const std::string& key,
                     bool forModification)
        : file_(folder / (kOpenUploadPrefix + foundation::UUID::random().uuidString() + ".json")) {
        const nlohmann::json record = {{"key", key},
                                       {"to", to},
                                       {"forModification", forModification},
                                       {"pid", static_cast<std::int64_t>(::getpid())},
                                       {"started", processStart(::getpid()).value_or("")}};
        const auto partial = file_.string() + ".partial";
        {
            std::ofstream out(partial);
            out << record.dump();
        }
        std::error_code ignored;
        std::filesystem::rename(partial, file_, ignored);
    }
    ~OpenUploadRecord() {
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
    }
    OpenUploadRecord(const OpenUploadRecord&) = delete;
    OpenUploadRecord& operator=(const OpenUploadRecord&) = delete;

private:
    std::filesystem::path file_;
};

}  // namespace

void Extension::abortUploadsLeftOpen() {
    // Records of a process that still runs (another instance of the
    // extension) are left alone; the others are uploads a run that ended
    // never completed nor aborted.
    std::vector<std::pair<std::filesystem::path, AnyAPIParameter>> left;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tempDir_, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kOpenUploadPrefix) || !name.ends_with(".json")) continue;
        std::ifstream in(entry.path());
        const auto record = nlohmann::json::parse(in, nullptr, false);
        if (!record.is_object() || !record.value("key", nlohmann::json()).is_string() ||
            !record.value("to", nlohmann::json()).is_string()) {
            std::filesystem::remove(entry.path(), error);
            continue;
        }
        const auto pid = static_cast<pid_t>(record.value("pid", std::int64_t{0}));
        if (pid > 0 && processStart(pid) == record.value("started", std::string())) continue;
        const std::string key = record["key"].get<std::string>();
        const std::string to = record["to"].get<std::string>();
        if (record.value("forModification", false)) {
            left.emplace_back(entry.path(), WebService::AbortMultiPartUploadForModificationParameter(to, key));
        } else {
            left.emplace_back(entry.path(), WebService::AbortMultiPartUploadParameter(to, key));
        }
    }
    if (left.empty()) return;
    leftUploads_ = foundation::Task([left = std::move(left), connection = *connection_, logger = logger_] {
        for (const auto& [file, request] : left) {
            logger.info("📦 aborting an upload a run that ended left open");
            sendAbort(connection, logger, request);
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
    });
}

std::uint64_t Extension::resolvedPartSize(std::int64_t fileSize, const AppLog& logger) {
    if (fileSize <= kSmallPartLimit) return kSmallPartSize;
    if (fileSize > kLargePartLimit) {
        logger.error("❌️ uploadFile: file too large for multipart (size=" + std::to_string(fileSize) + " bytes)");
        throw ZurizivoError::localFailure("The file is too large to upload.");
    }
    logger.debug("📦 resolvedPartSize: escalating to 5GiB for size=" + std::to_string(fileSize) + " bytes");
    return kLargePartSize;
}

std::string Extension::createMultiPartUpload(const std::string& itemIdentifier,
                                             const MultiPartUploadParameter& parameter, std::int64_t fileSize) {
    const APIParameterWithBody request = parameter.parametersForCreating(itemIdentifier, fileSize);
    return castAnswer<MultiPartUpload>(connection_->makeAPICall(request.parameter, request.body, false), logger_,
                                       "❌️ Failed to cast API result to MultiPartUpload: ", true)
        .key;
}

VQMItem Extension::completeMultiPartUpload(const std::string& itemIdentifier,
                                           const MultiPartUploadParameter& parameter, const std::string& s3Key,
                                           const std::vector<std::string>& eTags, const std::string& name,
                                           const std::optional<Date>& mtime) {
    const APIParameterWithBody request = parameter.parametersForCompleting(itemIdentifier, s3Key, eTags, name, mtime);
    return castAnswer<VQMItem>(connection_->makeAPICall(request.parameter, request.body, false), logger_,
                               "❌️ Failed to cast API result to VQMItem", false);
}

void Extension::abortMultiPartUpload(const MultiPartUploadParameter& parameter, const std::string& itemIdentifier,
                                     const std::string& s3Key) noexcept {
    sendAbort(*connection_, logger_, parameter.parametersForAborting(itemIdentifier, s3Key));
}

std::vector<std::string> Extension::uploadZeroBytePart(const std::string& to, const MultiPartUploadParameter& parameter,
                                                       const std::string& s3Key,
                                                       const std::shared_ptr<foundation::Progress>& progress) {
    const auto registry = std::make_shared<UploadTaskRegistry>();
    const PartUploader uploader{*connection_, logger_};
    ChainedCancellationHandler onCancel(progress, [registry, logger = logger_](const auto& saved) {
        logger.debug("📦 uploadZeroBytePart: cancellationHandler fired — cancelling URLSessionTask");
        registry->cancelAll();
        if (saved) saved();
    });

    logger_.debug("📦 uploadZeroBytePart: fetching presigned URL for part 1");
    const foundation::URL address = uploader.fetchPresignedURL(parameter, to, s3Key, 1);

    const std::filesystem::path file =
        tempDir_ / ("zero-byte-part-" + foundation::UUID::random().uuidString() + ".part");
    const int created = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created < 0) throw ZurizivoError::localFailure("The empty part file cannot be created.");
    ::close(created);

    logger_.debug("📦 uploadZeroBytePart: uploading empty temp file");
    std::string eTag;
    try {
        eTag = uploader.retry(PartUploader::maxAttempts, PartUploader::initialDelay, PartUploader::multiplier, [&] {
            return uploader.uploadOnce(file, kEmptyMD5, address, *registry, progress, 1);
        });
    } catch (...) {
        removeTemporaryFile(file);
        throw;
    }
    logger_.debug("📦 uploadZeroBytePart: upload complete, eTag=" + eTag);
    removeTemporaryFile(file);
    return {eTag};
}

VQMItem Extension::uploadFile(const std::filesystem::path& of, const std::string& to, const std::string& name,
                              const std::optional<Date>& mtime, const MultiPartUploadParameter& parameter,
                              const std::shared_ptr<foundation::Progress>& progress) {
    logger_.info("🧩 Called");
    const std::optional<std::int64_t> size = fileSize(of);
    if (!size) {
        logger_.error("❌️ Failed to get file size: " + of.string());
        throw ZurizivoError::localFailure("The size of the file cannot be read.");
    }
    logger_.debug("📦 uploadFile: fileSize=" + std::to_string(*size) + " bytes");
    const std::uint64_t partSize = resolvedPartSize(*size, logger_);
    logger_.debug("📦 uploadFile: resolvedPartSize=" + std::to_string(partSize) + " bytes");

    // Once sent, the create runs to its end whatever the cancellation of the
    // calling task: the service makes the upload all the same, and an upload
    // it made is then aborted below, never left open.
    foundation::Task::checkCancellation();
    const std::string s3Key =
        foundation::ResultTask<std::string>([&] { return createMultiPartUpload(to, parameter, *size); },
                                            foundation::TaskPriority::userInitiated)
            .value();

    // Recorded before the first part, until it is completed or aborted, so
    // that an upload a killed run leaves open is aborted at the next start.
    const OpenUploadRecord record(tempDir_, to, s3Key,
                                  dynamic_cast<const ModifyingMultiPartUploadParameter*>(&parameter) != nullptr);

    // From here on the upload exists on the service: it is completed or
    // aborted, and the abort goes out once, whoever starts it.
    const auto abortStarted = std::make_shared<std::atomic<bool>>(false);
    const AnyAPIParameter abortRequest = parameter.parametersForAborting(to, s3Key);
    // Runs the abort in a task of its own, so that it reaches the service
    // whatever the cancellation of the calling task.  The task keeps the
    // extension (and so the loaded code) alive until it ends.
    const auto startAbort = [abortRequest, connection = *connection_, logger = logger_,
                             keepAlive = weak_from_this().lock()] {
        return foundation::Task(
            [abortRequest, connection, logger, keepAlive] { sendAbort(connection, logger, abortRequest); },
            foundation::TaskPriority::userInitiated);
    };
    ChainedCancellationHandler onCancel(progress, [abortStarted, startAbort](const auto& saved) {
        if (saved) saved();
        if (abortStarted->exchange(true)) return;
        try {
            startAbort();  // not awaited
        } catch (...) {
            abortStarted->store(false);  // no thread: the failure path sends it
        }
    });

    try {
        std::vector<std::string> eTags;
        if (*size == 0) {
            logger_.debug("📦 uploadFile: empty file — uploading single zero-byte part");
            progress->setTotalUnitCount(1);
            progress->setCompletedUnitCount(0);
            eTags = uploadZeroBytePart(to, parameter, s3Key, progress);
            progress->setCompletedUnitCount(progress->totalUnitCount());
        } else {
            eTags = uploadParts(of, to, parameter, s3Key, *size, partSize, progress);
        }
        return completeMultiPartUpload(to, parameter, s3Key, eTags, name, mtime);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!abortStarted->exchange(true)) {
            try {
                startAbort().wait();
            } catch (...) {
                sendAbort(*connection_, logger_, abortRequest);
            }
        }
        logger_.error("❌️ " + foundation::toError(error).localizedDescription());
        std::rethrow_exception(error);
    }
}

}  // namespace orvane
