// Thumbnails: one request to the service per item, at most four at a time,
// each image handed to the system as soon as it is read.  Nothing is cached:
// every call downloads anew.
#include <cmath>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "Common/HTTPStatusCode.h"
#include "Common/OAuthManager.h"
#include "Common/OAuthRefresher.h"
#include "Common/OrvaneError.h"
#include "Common/Records/WebServiceError.h"
#include "Common/WebConnectionError.h"
#include "Common/WebService/ItemParameters.h"
#include "Common/WebService/Routes.h"
#include "OrvaneFileProvider/Extension.h"
#include "OrvaneFileProvider/TemporaryFile.h"
#include "Platform/Foundation/NumberFormatting.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/TaskGroup.h"

namespace orvane {
namespace {

using PerThumbnailHandler = std::function<void(const fileprovider::ItemIdentifier&, std::optional<fileprovider::Bytes>,
                                               fileprovider::OptionalError)>;

constexpr std::size_t kMaxConcurrentThumbnails = 4;
// A thumbnail larger than this is refused rather than held in memory.
constexpr std::uintmax_t kMaxThumbnailBytes = 32 * 1024 * 1024;
// How much of an error answer is read for the service's error record.
constexpr std::size_t kMaxErrorAnswerBytes = 64 * 1024;
constexpr std::int64_t NSFileReadTooLargeError = 263;

// A requested dimension truncated toward zero, in decimal; none when it is
// not finite or does not fit a signed 64-bit integer.
std::optional<std::string> wholeNumber(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double truncated = std::trunc(value);
    // 2^63: the first value beyond the range (exactly representable).
    if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) return std::nullopt;
    return std::to_string(static_cast<std::int64_t>(truncated));
}

std::optional<QueryItems> thumbnailQueryItems(fileprovider::ThumbnailingExtension::Size size) {
    const auto width = wholeNumber(size.width);
    const auto height = wholeNumber(size.height);
    if (!width || !height) return std::nullopt;
    return QueryItems{{"max_width", *width}, {"max_height", *height}, {"pixel_ratio", "2"}};
}

std::string readStart(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// The error of an answer whose status is not a success: the service's
// refusal with its error record, as the web connection reports it.
foundation::Error statusAnswerError(int status, const std::filesystem::path& answer) {
    std::optional<WebServiceError> record;
    try {
        const auto json = nlohmann::json::parse(readStart(answer, kMaxErrorAnswerBytes));
        if (json.is_object()) record = json.get<WebServiceError>();
    } catch (const nlohmann::json::exception&) {
    }
    if (const auto code = statusCode(status)) return OrvaneError(*code, record).toError();
    return WebConnectionError(WebConnectionError::Kind::unsupportedStatus, {}, status).toError();
}

fileprovider::Bytes readThumbnail(const std::filesystem::path& path) {
    const auto size = std::filesystem::file_size(path);
    if (size > kMaxThumbnailBytes) {
        throw foundation::Error(foundation::NSCocoaErrorDomain, NSFileReadTooLargeError,
                                foundation::localizedUserInfo("The thumbnail is too large to read (" +
                                                              std::to_string(size) + " bytes)."));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::filesystem::filesystem_error("cannot open the thumbnail", path, std::make_error_code(std::errc::io_error));
    fileprovider::Bytes bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) {
        throw std::filesystem::filesystem_error("cannot read the thumbnail", path,
                                                std::make_error_code(std::errc::io_error));
    }
    return bytes;
}

// One item's thumbnail; always ends with exactly one call of `perThumbnail`
// for it.
void fetchThumbnail(const Extension& extension, const fileprovider::ItemIdentifier& identifier,
                    const QueryItems& queryItems, const PerThumbnailHandler& perThumbnail) {
    const WebConnection& connection = extension.connection();
    std::optional<foundation::URLSession::DownloadResult> download;
    for (int attempt = 1;; ++attempt) {
        std::optional<foundation::URLRequest> request;
        try {
            request = connection.urlRequest(
                WebService::FetchThumbnailParameter(identifier.rawValue(), queryItems, true, false), std::nullopt);
        } catch (...) {
            perThumbnail(identifier, std::nullopt,
                         foundation::Error(foundation::NSURLErrorDomain, foundation::NSURLErrorBadURL));
            return;
        }
        try {
            download.emplace(connection.session().download(*request));
            // A credential refused as expired is refreshed once (unless
            // another call has refreshed it meanwhile), and the thumbnail
            // asked for again with the new one.
            if (download->response.statusCode() != 401 || attempt > 1 || !connection.shouldRefreshOAuth()) break;
            download.reset();
            const auto current = OAuthManager::shared().credential();
            if (!current ||
                request->valueForHTTPHeaderField(APIHeader::authorization) == "Bearer " + current->accessToken) {
                OAuthRefresher::shared().refreshCredential(connection.backend());
            }
        } catch (...) {
            const auto error = foundation::toError(std::current_exception());
            extension.logger().error(error.localizedDescription());
            perThumbnail(identifier, std::nullopt, error);
            return;
        }
    }
    const std::filesystem::path file = download->file.release();
    const int status = download->response.statusCode();
    if (status < 200 || status >= 300) {
        // An error answer's body is no image.
        const auto error = statusAnswerError(status, file);
        removeTemporaryFile(file);
        extension.logger().error("id=" + identifier.rawValue() + " thumbnail answered status " +
                                 std::to_string(status) + ": " + error.localizedDescription());
        perThumbnail(identifier, std::nullopt, error);
        return;
    }
    fileprovider::Bytes bytes;
    try {
        bytes = readThumbnail(file);
    } catch (...) {
        removeTemporaryFile(file);
        const auto error = foundation::toError(std::current_exception());
        extension.logger().error(error.localizedDescription());
        perThumbnail(identifier, std::nullopt, error);
        return;
    }
    perThumbnail(identifier, std::move(bytes), std::nullopt);
    removeTemporaryFile(file);
}

}  // namespace

std::shared_ptr<foundation::Progress> Extension::fetchThumbnails(
    const std::vector<fileprovider::ItemIdentifier>& items, Size requestedSize,
    std::function<void(const fileprovider::ItemIdentifier&, std::optional<fileprovider::Bytes>,
                       fileprovider::OptionalError)>
        perThumbnail,
    std::function<void(fileprovider::OptionalError)> completion) {
    logger_.info("Called with " + std::to_string(items.size()) + " items thumbnail");
    const auto start = std::chrono::steady_clock::now();
    auto progress = foundation::Progress::create();
    const auto queryItems = thumbnailQueryItems(requestedSize);

    foundation::Task task([self = shared_from_this(), items, queryItems, perThumbnail = std::move(perThumbnail),
                           completion = std::move(completion), start] {
        if (self->refusal_ || !queryItems) {
            // Without a connection, or for a size no request can carry,
            // every item gets its answer at once.
            const foundation::Error error =
                self->refusal_.value_or(foundation::Error(foundation::NSURLErrorDomain, foundation::NSURLErrorBadURL));
            for (const auto& item : items) perThumbnail(item, std::nullopt, error);
            completion(self->refusal_);
            return;
        }
        const std::size_t workers = std::min(items.size(), kMaxConcurrentThumbnails);
        {
            // Worker k takes the items at k, k + w, k + 2w, ..., one after
            // the other, and none once the call is cancelled.
            foundation::TaskGroup<void> group(std::max<std::size_t>(workers, 1));
            for (std::size_t k = 0; k < workers; ++k) {
                group.addTask([&, k] {
                    for (std::size_t index = k; index < items.size(); index += workers) {
                        if (foundation::Task::isCancelled()) return;
                        fetchThumbnail(*self, items[index], *queryItems, perThumbnail);
                    }
                });
            }
            try {
                group.waitForAll();
            } catch (...) {
                // Only a throwing per-thumbnail handler gets here; the call
                // still completes.
                self->logger().error("thumbnail worker failed: " +
                                     foundation::toError(std::current_exception()).localizedDescription());
            }
        }
        if (foundation::Task::isCancelled()) {
            completion(foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSUserCancelledError));
        } else {
            completion(std::nullopt);
        }
        self->logger().info("🕐 Completed thumbnail of " + std::to_string(items.size()) + " items in " +
                            foundation::shortestDecimalString(secondsSince(start)) + " sec");
    });
    progress->setCancellationHandler([task] { task.cancel(); });
    return progress;
}

}  // namespace orvane
