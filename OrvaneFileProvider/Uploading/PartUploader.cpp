/*
 * Uploads one part to object storage by turning the URL session's callback into a blocking call
 * and repeating that call on failure. A caller first gets an address, then hands uploadOnce to
 * retry as its operation, so each attempt reuses the same address. uploadOnce starts the transfer
 * and sleeps on a TransferOutcome that the callback fills; back on the calling thread,
 * eTagOfAnswer makes the stored values into an ETag or an exception. retry puts that exception
 * through nonRetryableClientStatus to choose between giving up and waiting for another attempt.
 */
#include "OrvaneFileProvider/Uploading/PartUploader.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "Common/HTTPStatusCode.h"
#include "Common/Records/PresignedURL.h"
#include "Common/ZurizivoError.h"
#include "OrvaneFileProvider/Uploading/APIAnswer.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/URLRequest.h"

namespace orvane {

namespace {

// The answer of one transfer, handed as values from the session's callback
// thread to the waiting caller, which makes of it the ETag or the error it
// throws: no exception object is shared between the two threads.
struct TransferOutcome {
    std::mutex mutex;
    std::condition_variable done;
    // The wait in uploadOnce tests this flag, so a callback that runs before the wait begins is
    // not missed and a spurious wake-up is ignored.
    bool finished = false;                             // guarded by mutex
    std::optional<foundation::HTTPURLResponse> response;  // guarded by mutex
    std::optional<foundation::Error> error;            // guarded by mutex

    void finish(std::optional<foundation::HTTPURLResponse> answer, std::optional<foundation::Error> failure) {
        {
            std::lock_guard lock(mutex);
            response = std::move(answer);
            error = std::move(failure);
            finished = true;
        }
        done.notify_all();
    }
};

// What one answer of the storage means (see the table in the header).
std::string eTagOfAnswer(const std::optional<foundation::HTTPURLResponse>& response,
                         const std::optional<foundation::Error>& error, const AppLog& logger,
                         const std::string& addressPath) {
    // Tested before the response, so a failed transfer is reported as its transport error even if
    // an HTTP answer came with it.
    if (error) {
        logger.error("❌️ " + error->localizedDescription());
        throw *error;
    }
    if (!response) throw ZurizivoError::localFailure("The object storage gave no HTTP answer.");
    const std::optional<HTTPStatusCode> code = status(*response);
    if (code && responseType(*code) == HTTPResponseType::success) {
        std::optional<std::string> found = eTag(response->allHeaderFields());
        if (!found) throw ZurizivoError::missingETag();
        logger.debug("Uploaded: " + addressPath);
        return *found;
    }
    // A number without an HTTPStatusCode case becomes 500, so retry takes it for a server failure
    // and tries again, even if the number lay in the 4xx range.
    const ZurizivoError failure = ZurizivoError::httpStatus(code.value_or(HTTPStatusCode::internalServerError));
    logger.error("❌️ " + failure.localizedDescription());
    throw failure;
}

// The status of a storage client error that no further attempt can mend
// (4xx but 429); none for every other failure.
std::optional<int> nonRetryableClientStatus(std::exception_ptr error) {
    // An exception_ptr can only be inspected by rethrowing it; the clauses below catch whatever
    // comes out. A 403 gives 403, while a 429, a 503 or an error of another type gives none.
    try {
        std::rethrow_exception(error);
    } catch (const ZurizivoError& e) {
        if (e.kind() == ZurizivoError::Kind::httpStatus && e.status() &&
            responseType(*e.status()) == HTTPResponseType::clientError &&
            *e.status() != HTTPStatusCode::tooManyRequests) {
            return numericValue(*e.status());
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> eTag(const foundation::HTTPHeaderFields& fields) {
    for (const auto& [name, value] : fields) {
        if (!foundation::HTTPHeaderFields::namesEqual(name, "ETag")) continue;
        // The length test keeps a lone quote from counting as both ends. The five characters
        // "abc", quotes included, give substr(1, 3), which is abc; a weak tag such as W/"abc"
        // starts with W and is returned unchanged.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

foundation::URL PartUploader::fetchPresignedURL(const MultiPartUploadParameter& parameter,
                                                const std::string& itemIdentifier, const std::string& s3Key,
                                                std::uint64_t partNumber) const {
    const AnyAPIParameter request = parameter.parametersForPresignedURL(itemIdentifier, s3Key, partNumber);
    const PresignedURL address = castAnswer<PresignedURL>(connection.makeAPICall(request, std::nullopt, true), logger,
                                                          "❌️ Failed to cast API result to PresignedURL: ", true);
    std::optional<foundation::URL> url = foundation::URL::parse(address.url);
    // uploadParts makes this call outside retry, so an address that does not parse fails the part
    // without another attempt.
    if (!url) throw ZurizivoError::invalidURL();
    return *url;
}

std::string PartUploader::uploadOnce(const std::filesystem::path& fromFile, const std::string& contentMD5,
                                     const foundation::URL& to, UploadTaskRegistry& registry,
                                     const std::shared_ptr<foundation::Progress>& parentProgress,
                                     std::optional<std::int64_t> pendingUnitCount) const {
    foundation::URLRequest request(to, 60.0);
    request.setHTTPMethod("PUT");
    request.setValue("application/octet-stream", "Content-Type");
    request.setValue(contentMD5, "Content-MD5");

    // Owned by both this call and the callback, so finish can still notify after the waiter has
    // woken and returned.
    auto outcome = std::make_shared<TransferOutcome>();
    const auto task = connection.session().uploadTask(
        request, fromFile,
        [outcome](std::vector<std::uint8_t>, std::optional<foundation::HTTPURLResponse> response,
                  std::optional<foundation::Error> error) { outcome->finish(std::move(response), std::move(error)); });
    task->setPriority(foundation::URLSessionTask::lowPriority);
    if (pendingUnitCount) {
        task->setCountOfBytesClientExpectsToSend(*pendingUnitCount);
        if (parentProgress) parentProgress->addChild(task->progress(), *pendingUnitCount);
    }
    // Registered before it starts: a registry cancelled before, during or
    // after this point stops the transfer all the same.
    registry.registerTask(task);
    task->resume();
    {
        // Cancelling does not abandon the wait: the cancelled transfer still ends through the
        // callback, which sets finished. The handler is in place only for the length of this
        // block.
        foundation::TaskCancellationHandler onCancel([task] { task->cancel(); });
        std::unique_lock lock(outcome->mutex);
        outcome->done.wait(lock, [&] { return outcome->finished; });
    }
    std::optional<foundation::HTTPURLResponse> response;
    std::optional<foundation::Error> error;
    {
        std::lock_guard lock(outcome->mutex);
        response = std::move(outcome->response);
        error = std::move(outcome->error);
    }
    return eTagOfAnswer(response, error, logger, to.path());
}

std::string PartUploader::retry(int maxAttempts, double initialDelay, double multiplier,
                                const std::function<std::string()>& operation) const {
    // A limit of 0 would have the last-attempt test below compare with -1, which attempt never
    // equals, so an operation that kept failing retryably would loop without end.
    if (maxAttempts < 1) throw ZurizivoError::localFailure("No attempt was allowed.");
    double wait = initialDelay;
    for (int attempt = 0;; ++attempt) {
        try {
            return operation();
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            const std::string description = foundation::toError(error).localizedDescription();
            if (const std::optional<int> code = nonRetryableClientStatus(error)) {
                logger.error("❌️ Non-retryable client error (" + std::to_string(*code) + "): " + description);
                std::rethrow_exception(error);
            }
            // attempt counts from 0: with a limit of 5, the failure at attempt 4 is thrown without
            // another sleep, after waits of 0.5, 1, 2 and 4 seconds, 7.5 in all.
            if (attempt == maxAttempts - 1) std::rethrow_exception(error);
            logger.error("❌️ Retry attempt #" + std::to_string(attempt + 1) + " failed: " + description);
        }
        try {
            const auto nanoseconds = static_cast<std::uint64_t>(wait * 1'000'000'000.0);
            foundation::Task::sleep(std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)));
        } catch (const foundation::CancellationError&) {
            // A cancelled task does not wait: the next attempt fails at once.
        }
        wait *= multiplier;
    }
}

}  // namespace orvane
