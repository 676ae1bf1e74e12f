/*
 * Offers each kind of transfer in two forms on top of one shared engine. The task functions build
 * a transfer with makeTransfer, wrap it in a URLSessionTask and have the outcome handed to the
 * caller's completion on the callback thread. The blocking functions data, download and upload go
 * through runBlocking, which also starts the transfer, waits for its outcome and throws its error.
 * A finished download is a file on disk that somebody must own: DownloadedFile deletes it on
 * destruction unless moveTo or release has given it up.
 */
#include "Platform/Foundation/URLSession.h"

#include <future>
#include <system_error>

#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/URLSessionEngine.h"

namespace foundation {

using detail::Delivery;
using detail::TransferOutcome;
using Kind = URLSessionTask::Kind;

// --- DownloadedFile --------------------------------------------------------

URLSession::DownloadedFile& URLSession::DownloadedFile::operator=(DownloadedFile&& other) noexcept {
    // Without this check, assigning an object to itself would delete its own file.
    if (this != &other) {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
        path_ = std::move(other.path_);
        // A moved-from path has an unspecified value; clearing it makes sure the other object's
        // destructor does not delete the file now owned here.
        other.path_.clear();
    }
    return *this;
}

URLSession::DownloadedFile::~DownloadedFile() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

// The path is cleared only on success. If the rename or the copy throws, this object still owns
// the file, so the caller can try another destination.
void URLSession::DownloadedFile::moveTo(const std::filesystem::path& destination) {
    std::error_code error;
    std::filesystem::rename(path_, destination, error);
    if (error == std::errc::cross_device_link) {
        // Another file system: a move is a copy and a removal there.
        std::filesystem::copy_file(path_, destination, std::filesystem::copy_options::overwrite_existing);
        // The copy is complete at this point, so a failed removal is not reported to the caller.
        std::filesystem::remove(path_, error);
        error.clear();
    } else if (error) {
        throw std::filesystem::filesystem_error("cannot move the downloaded file", path_, destination, error);
    }
    path_.clear();
}

std::filesystem::path URLSession::DownloadedFile::release() {
    std::filesystem::path path = std::move(path_);
    path_.clear();
    return path;
}

// --- URLSession ------------------------------------------------------------

URLSession::URLSession() : URLSession(std::filesystem::temp_directory_path()) {}

URLSession::URLSession(std::filesystem::path downloadDirectory)
    : engine_(std::make_shared<detail::SessionEngine>(std::move(downloadDirectory))) {}

// The engine is held by shared_ptr and handed to every transfer, so dropping this reference alone
// need not end it; the shutdown is therefore explicit.
URLSession::~URLSession() { engine_->shutdown(); }

namespace {

detail::TransferCompletion dataHandler(URLSession::DataCompletion completion) {
    return [completion = std::move(completion)](TransferOutcome& outcome) {
        // An empty completion is allowed: the outcome is then simply dropped.
        if (completion) completion(std::move(outcome.data), std::move(outcome.response), std::move(outcome.error));
    };
}

detail::TransferCompletion downloadHandler(URLSession::DownloadCompletion completion) {
    return [completion = std::move(completion)](TransferOutcome& outcome) {
        // The file stays in `outcome` so that it is removed afterwards unless
        // the handler moved it away.
        if (completion) completion(outcome.file, std::move(outcome.response), std::move(outcome.error));
    };
}

// Runs one transfer to its end on the calling thread's behalf, cancelling it
// when the current task is cancelled; throws its error.
TransferOutcome runBlocking(const std::shared_ptr<detail::SessionEngine>& engine, Kind kind, const URLRequest& request,
                            std::optional<std::filesystem::path> file) {
    // A std::promise can only be moved; holding it in a shared_ptr lets the callback be copied and
    // keeps the promise alive for as long as the callback exists.
    auto promise = std::make_shared<std::promise<TransferOutcome>>();
    std::future<TransferOutcome> future = promise->get_future();
    auto state = detail::makeTransfer(
        kind, request, std::move(file), engine,
        [promise](TransferOutcome& outcome) {
            TransferOutcome taken = std::move(outcome);
            // A moved-from optional still counts as holding a value, so it has to be reset;
            // otherwise outcome would still seem to own a file.
            outcome.file.reset();  // the caller owns the download now
            promise->set_value(std::move(taken));
        },
        Delivery::immediate);
    {
        // Registered before the transfer is resumed, so a cancellation during the start is covered
        // too. The block keeps the handler in place for the whole wait and removes it before the
        // result is taken.
        TaskCancellationHandler onCancel([state] { detail::cancelTransfer(state); });
        detail::resumeTransfer(state);
        future.wait();
    }
    TransferOutcome outcome = future.get();
    if (outcome.error) {
        // The callback took the file out of the outcome, so a partial download that came with an
        // error has to be removed here, before the throw.
        if (outcome.file) {
            std::error_code ignored;
            std::filesystem::remove(*outcome.file, ignored);
        }
        throw *outcome.error;
    }
    return outcome;
}

}  // namespace

std::shared_ptr<URLSessionTask> URLSession::dataTask(const URLRequest& request, DataCompletion completion) {
    return std::make_shared<URLSessionTask>(detail::makeTransfer(Kind::data, request, std::nullopt, engine_,
                                                                 dataHandler(std::move(completion)),
                                                                 Delivery::callbackThread));
}

std::shared_ptr<URLSessionTask> URLSession::dataTask(const URL& url, DataCompletion completion) {
    return dataTask(URLRequest(url), std::move(completion));
}

std::shared_ptr<URLSessionTask> URLSession::downloadTask(const URLRequest& request, DownloadCompletion completion) {
    // Unlike the data tasks, this uses downloadHandler, which leaves the file path in the outcome
    // instead of moving it out.
    return std::make_shared<URLSessionTask>(detail::makeTransfer(Kind::download, request, std::nullopt, engine_,
                                                                 downloadHandler(std::move(completion)),
                                                                 Delivery::callbackThread));
}

std::shared_ptr<URLSessionTask> URLSession::downloadTask(const URL& url, DownloadCompletion completion) {
    return downloadTask(URLRequest(url), std::move(completion));
}

std::shared_ptr<URLSessionTask> URLSession::uploadTask(const URLRequest& request, const std::filesystem::path& file,
                                                       DataCompletion completion) {
    // The file goes in as a separate argument, so the request itself is not changed.
    return std::make_shared<URLSessionTask>(detail::makeTransfer(Kind::upload, request, file, engine_,
                                                                 dataHandler(std::move(completion)),
                                                                 Delivery::callbackThread));
}

URLSession::DataResult URLSession::data(const URLRequest& request) {
    TransferOutcome outcome = runBlocking(engine_, Kind::data, request, std::nullopt);
    // Reached only without an error, since runBlocking throws otherwise; the dereference relies on
    // such an outcome holding a response.
    return DataResult{std::move(outcome.data), std::move(*outcome.response)};
}

URLSession::DownloadResult URLSession::download(const URLRequest& request) {
    TransferOutcome outcome = runBlocking(engine_, Kind::download, request, std::nullopt);
    // Ownership passes to DownloadedFile, so a caller that drops the result without calling moveTo
    // or release loses the file. A successful download must hold both a file and a response.
    return DownloadResult{DownloadedFile(std::move(*outcome.file)), std::move(*outcome.response)};
}

URLSession::DataResult URLSession::upload(const URLRequest& request, const std::filesystem::path& file) {
    TransferOutcome outcome = runBlocking(engine_, Kind::upload, request, file);
    return DataResult{std::move(outcome.data), std::move(*outcome.response)};
}

}  // namespace foundation
