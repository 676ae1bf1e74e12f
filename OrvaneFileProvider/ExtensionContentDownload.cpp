// Content download: the item's record, a download address, then the file
// through the connection's URL session, each a child of one progress of
// 110 units (5, 5 and 100).  The file is checked against the record's size
// and renamed into the temporary directory under a name of its own, and
// handed to the system with the record's item.
//
// The answers of the two requests and the download's completion hold the
// extension weakly.  When it has gone, the system is still answered (with
// serverUnreachable, so that it asks again later) and a downloaded file is
// removed; only the log lines are left out.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "Common/Helpers.h"
#include "Common/OrvaneBackend.h"
#include "Common/WebService/ItemParameters.h"
#include "OrvaneFileProvider/ErrorMapping.h"
#include "OrvaneFileProvider/Extension.h"
#include "OrvaneFileProvider/ItemVersionCoding.h"
#include "OrvaneFileProvider/OnceOnlyCompletion.h"
#include "OrvaneFileProvider/OrvaneItem.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/Foundation/NumberFormatting.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/URLSession.h"
#include "Platform/Foundation/UUID.h"

namespace orvane {
namespace {

using Completion = OnceOnlyCompletion<std::optional<std::filesystem::path>, fileprovider::ItemPointer,
                                      fileprovider::OptionalError>;

// Cocoa codes of the file system errors a download can meet.
constexpr std::int64_t NSFileNoSuchFileError = 4;
// The values are split by direction: `fileSystemError` takes the read codes when the finished
// download could not be examined and the write codes when it could not be moved, so the same errno
// gives the system a different code depending on the step that failed.
constexpr std::int64_t NSFileReadUnknownError = 256;
constexpr std::int64_t NSFileReadCorruptFileError = 259;
constexpr std::int64_t NSFileReadNoSuchFileError = 260;
constexpr std::int64_t NSFileWriteUnknownError = 512;
constexpr std::int64_t NSFileWriteNoPermissionError = 513;
constexpr std::int64_t NSFileWriteInvalidFileNameError = 514;
constexpr std::int64_t NSFileWriteOutOfSpaceError = 640;

// The longest file name the file systems here take, in bytes.
constexpr std::size_t maximumNameLength = 255;

// Answers failures that say nothing about the item itself: the extension has gone, the session
// gave no HTTP response or no file, or the status was outside 200 to 299.
foundation::Error serverUnreachable() { return fileprovider::fileProviderError(fileprovider::kErrorServerUnreachable); }

// Given by the cancellation handler of `fetchContents`; a cancellation that the URL session
// reports goes through `mapError` instead.
foundation::Error cancelled() { return foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSUserCancelledError); }

// A file system failure as the file manager reports it: a Cocoa error, with
// the POSIX error beneath it.
foundation::Error fileSystemError(const std::error_code& code, bool reading, const std::string& description) {
    // An errno not listed below keeps this general code: a rename across file systems fails with
    // EXDEV and is reported as 512, with the POSIX error still readable beneath it.
    std::int64_t cocoa = reading ? NSFileReadUnknownError : NSFileWriteUnknownError;
    switch (code.value()) {
        // ENOENT while reading the size gives 260, and ENOENT from the rename gives 4.
        case ENOENT: cocoa = reading ? NSFileReadNoSuchFileError : NSFileNoSuchFileError; break;
        case EACCES:
        case EPERM: cocoa = reading ? foundation::NSFileReadNoPermissionError : NSFileWriteNoPermissionError; break;
        // A full disk and an exhausted quota give 640 whichever step met them, so `reading` plays
        // no part here.
        case ENOSPC:
        case EDQUOT: cocoa = NSFileWriteOutOfSpaceError; break;
        case ENAMETOOLONG: cocoa = NSFileWriteInvalidFileNameError; break;
        default: break;
    }
    auto info = foundation::localizedUserInfo(description);
    // The Cocoa code merges several causes, so the original errno and its system message are kept
    // as the underlying error; EACCES and EPERM can only be told apart there.
    info.emplace(foundation::NSUnderlyingErrorKey,
                 std::make_shared<const foundation::Error>(foundation::NSPOSIXErrorDomain, code.value(),
                                                           foundation::localizedUserInfo(code.message())));
    return foundation::Error(foundation::NSCocoaErrorDomain, cocoa, std::move(info));
}

// The address of a download, or none when it is not one the extension
// fetches: an absolute https address with a host, or plain http to a
// loopback address when the backend is the local one.
std::optional<foundation::URL> downloadAddress(const std::optional<std::string>& text, const OrvaneBackend& backend) {
    // The three refusals (no text, text that does not parse, no host) all end as none, which the
    // caller answers in one way; a "file:" address without a host stops at the host test.
    if (!text) return std::nullopt;
    auto url = foundation::URL::parse(*text);
    if (!url || url->host().empty()) return std::nullopt;
    if (url->scheme() == "https") return url;
    const std::string host = url->host().find(':') == std::string::npos ? url->host() : "[" + url->host() + "]";
    // All three conditions must hold, so an http address to another machine is refused even with
    // the local backend, and a loopback one is refused with any other backend.
    if (url->scheme() == "http" && backend.environment() == OrvaneBackend::Environment::local &&
        isLoopbackDomain(host)) {
        return url;
    }
    return std::nullopt;
}

}  // namespace

std::string temporaryDownloadName(const std::string& filename, const std::string& uuid) {
    // The service's name must stay one path component inside the temporary
    // directory; the UUID keeps names apart, so a replaced name is no loss.
    std::string name = filename;
    // An unfit name is replaced as a whole, not repaired: "a/b" yields "download-" and the UUID.
    // Names such as "..a" stay, because they are ordinary single components.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        name = "download";
    }
    const std::string suffix = "-" + uuid;
    // A UUID string of 36 characters makes a suffix of 37 bytes and leaves 218 for the name. The
    // comparison comes first because the sizes are unsigned: a suffix longer than 255 would
    // otherwise wrap to a huge room.
    const std::size_t room = maximumNameLength > suffix.size() ? maximumNameLength - suffix.size() : 0;
    if (name.size() > room) {
        // `name[cut]` is the first byte to be dropped, and it exists because the name is longer
        // than `room`. With a room of 218 and a two-byte character at offsets 217 and 218, the
        // byte at 218 is a continuation byte, so the cut moves to 217 and the whole character
        // goes.
        std::size_t cut = room;
        // Cut before a UTF-8 continuation byte's sequence, never inside it.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name + suffix;
}

// Returns at once; the work runs as a chain of callbacks: the record request calls `phase2`, which
// asks for the address and then calls `downloadFile`. Each link captures `complete`, and a link
// that fails answers through it and starts nothing further. `version` is only logged: the contents
// are those the service has now, not those of a requested version.
std::shared_ptr<foundation::Progress> Extension::fetchContents(const fileprovider::ItemIdentifier& identifier,
                                                               const std::optional<fileprovider::ItemVersion>& version,
                                                               const fileprovider::Request&,
                                                               fileprovider::FetchContentsCompletion completion) {
    const std::string id = identifier.rawValue();
    logger_.info("start: id=" + id + " version=" + debugDescription(version));
    const auto start = std::chrono::steady_clock::now();
    auto progress = foundation::Progress::create(110);
    // Needs the extension to be owned by a shared_ptr; otherwise this pointer is empty and the
    // callbacks behave as if the extension had gone.
    const std::weak_ptr<Extension> weak = weak_from_this();

    // The end line comes before the system is called, while the extension
    // exists; the system is called in any case.
    auto report = [weak, id, start, completion = std::move(completion)](std::optional<std::filesystem::path> file,
                                                                        fileprovider::ItemPointer item,
                                                                        fileprovider::OptionalError error) {
        if (const auto self = weak.lock()) {
            self->logger().info("end: id=" + id + " elapsed=" + foundation::shortestDecimalString(secondsSince(start)) +
                                "s " + (error ? "error=" + error->localizedDescription() : std::string("success")));
        }
        // Must stay below the log line, which still reads `error` before it is moved away here.
        if (completion) completion(std::move(file), std::move(item), std::move(error));
    };
    // The cancellation handler and a running phase can both arrive with an answer, so each must go
    // through this wrapper and not call the system's completion directly.
    const Completion complete(std::move(report), weak, id);

    // Must come before the first use of `connection_`, which is only valid when there is no
    // refusal.
    if (refusal_) {
        complete(std::nullopt, nullptr, *refusal_);
        return progress;
    }
    // The root and the trash are containers without contents to download, so they are turned away
    // before a request is spent on them.
    if (identifier == fileprovider::ItemIdentifier::rootContainer() ||
        identifier == fileprovider::ItemIdentifier::trashContainer()) {
        logger_.error("called for root/trash container: id=" + id);
        complete(std::nullopt, nullptr,
                 foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError));
        return progress;
    }

    // The two helpers below are copied into the request callbacks; a strong pointer there would
    // keep the progress alive for as long as a callback exists.
    const std::weak_ptr<foundation::Progress> weakProgress = progress;
    const auto isCancelled = [weakProgress] {
        const auto strong = weakProgress.lock();
        // A progress that has gone counts as not cancelled, so the download then carries on and
        // still answers the system.
        return strong && strong->isCancelled();
    };
    const auto addChild = [weakProgress](const std::shared_ptr<foundation::Progress>& child, std::int64_t units) {
        if (const auto strong = weakProgress.lock(); strong && child) strong->addChild(child, units);
    };

    // Phase 2: the download address, then the download.
    auto phase2 = [weak, identifier, id, complete, isCancelled, addChild](std::shared_ptr<const OrvaneItem> item) {
        const auto self = weak.lock();
        if (!self) {
            complete(std::nullopt, nullptr, serverUnreachable());
            return;
        }
        addChild(self->connection().makeAPICall(
                     WebService::DownloadParameter(id, {}), std::nullopt, true,
                     [weak, identifier, id, complete, isCancelled, addChild, item](APIResult<DownloadURL> result) {
                         const auto self = weak.lock();
                         if (!self) {
                             complete(std::nullopt, nullptr, serverUnreachable());
                             return;
                         }
                         std::optional<std::string> address;
                         // `get()` throws the request's failure, which is why reading the result
                         // needs the try block; the error is mapped with the identifier of the
                         // item asked for.
                         try {
                             address = result.get().url;
                         } catch (...) {
                             const auto thrown = std::current_exception();
                             self->logger().error("Phase 2 failed: id=" + id + " error=" +
                                                  foundation::toError(thrown).localizedDescription());
                             complete(std::nullopt, nullptr, mapError(thrown, identifier));
                             return;
                         }
                         const auto url = downloadAddress(address, self->backend());
                         // An address that is missing and one that `downloadAddress` refuses are
                         // answered alike, as an item that does not exist, unlike the transport
                         // failures, which become serverUnreachable.
                         if (!url) {
                             self->logger().error("Phase 2 returned no/invalid url: id=" + id);
                             complete(std::nullopt, nullptr, fileprovider::errorForNonExistentItem(identifier));
                             return;
                         }
                         // Returns without an answer because the cancellation handler gives it;
                         // the check keeps a transfer from starting for a request nobody waits
                         // for.
                         if (isCancelled()) return;
                         const auto task = self->downloadFile(
                             *url, item, identifier,
                             [complete](std::optional<std::filesystem::path> file, fileprovider::ItemPointer answered,
                                        fileprovider::OptionalError error) {
                                 complete(std::move(file), std::move(answered), std::move(error));
                             });
                         addChild(task->progress(), 100);
                     }),
                 5);
    };

    // Phase 1: the item's record.
    addChild(connection_->makeAPICall(
                 WebService::VQMItemParameter(id, {}), std::nullopt, true,
                 [weak, identifier, id, complete, isCancelled, phase2](APIResult<VQMItem> result) {
                     const auto self = weak.lock();
                     if (!self) {
                         complete(std::nullopt, nullptr, serverUnreachable());
                         return;
                     }
                     std::shared_ptr<const OrvaneItem> item;
                     try {
                         // Inside the try block so that an error thrown while the item is built is
                         // answered like a failed request; an exception leaving this callback
                         // would leave the system without an answer.
                         item = std::make_shared<const OrvaneItem>(*result.get().entry());
                     } catch (...) {
                         const auto thrown = std::current_exception();
                         self->logger().error("Phase 1 failed: id=" + id + " error=" +
                                              foundation::toError(thrown).localizedDescription());
                         complete(std::nullopt, nullptr, mapError(thrown, identifier));
                         return;
                     }
                     const Entry& entry = item->entry();
                     self->logger().info("Phase 1 ok: id=" + id + " filename=" + entry.filename() + " size=" +
                                         (entry.size() ? std::to_string(*entry.size()) : std::string("nil")));
                     // The right is taken from the record just fetched and tested before an
                     // address is requested, so an unreadable item costs one request and no
                     // transfer.
                     if (!(entry.capabilities() & Capability::reading)) {
                         self->logger().error("no read permission: id=" + id);
                         complete(std::nullopt, nullptr,
                                  foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFileReadNoPermissionError));
                         return;
                     }
                     if (isCancelled()) return;
                     phase2(std::move(item));
                 }),
             5);

    // Answers the system at once, without waiting for the running request or transfer to wind
    // down; whatever answer those bring later finds `complete` already used.
    progress->setCancellationHandler([weak, id, complete] {
        if (const auto self = weak.lock()) self->logger().info("cancelled by System: id=" + id);
        complete(std::nullopt, nullptr, cancelled());
    });
    return progress;
}

// Requires a started extension, since `connection_` is used unchecked. The callback tests in order
// the transport error, the response, the status, the file, its size and the rename, and calls
// `completion` once on whichever path it leaves. The session's file belongs to the callback: it is
// either renamed or removed.
std::shared_ptr<foundation::URLSessionTask> Extension::downloadFile(const foundation::URL& url,
                                                                     std::shared_ptr<const OrvaneItem> item,
                                                                     const fileprovider::ItemIdentifier& identifier,
                                                                     fileprovider::FetchContentsCompletion completion) {
    const std::string id = identifier.rawValue();
    const std::weak_ptr<Extension> weak = weak_from_this();
    // A plain GET of the address alone: it belongs to the object storage,
    // which is given neither the bearer token nor the device's headers.
    auto task = connection_->session().downloadTask(
        url, [weak, item, identifier, id, completion = std::move(completion)](
                 std::optional<std::filesystem::path> location, std::optional<foundation::HTTPURLResponse> response,
                 std::optional<foundation::Error> error) {
            // Takes the error_code form of `remove`, so a file that cannot be deleted neither
            // throws out of the callback nor hides the failure being reported.
            const auto discard = [](const std::optional<std::filesystem::path>& path) {
                std::error_code ignored;
                if (path && !path->empty()) std::filesystem::remove(*path, ignored);
            };
            const auto self = weak.lock();
            if (!self) {
                discard(location);
                completion(std::nullopt, nullptr, serverUnreachable());
                return;
            }
            AppLog& logger = self->logger();
            // On every way to a failure the session's file goes first, so
            // nothing is left once the system has heard of it.
            const auto fail = [&](foundation::Error failure) {
                discard(location);
                completion(std::nullopt, nullptr, std::move(failure));
            };
            if (error) {
                // A cancellation is expected and logged as information only, but it still takes
                // the failure path below, so the completion is called in this case too.
                if (error->is(foundation::NSURLErrorDomain, foundation::NSURLErrorCancelled)) {
                    logger.info("cancelled: id=" + id);
                } else {
                    logger.error("failed: id=" + id + " code=" + std::to_string(error->code()) +
                                 " error=" + error->localizedDescription());
                }
                fail(mapError(*error, identifier));
                return;
            }
            if (!response) {
                logger.error("unexpected response type: id=" + id);
                fail(serverUnreachable());
                return;
            }
            // The session treats an HTTP error status as a finished transfer and delivers its body
            // as the file. Without this test the error page of a 403 could reach the user as the
            // document, above all when the record has no size to compare.
            if (response->statusCode() < 200 || response->statusCode() > 299) {
                logger.error("http error: id=" + id + " status=" + std::to_string(response->statusCode()));
                fail(serverUnreachable());
                return;
            }
            if (!location || location->empty()) {
                logger.error("no sourceURL: id=" + id);
                fail(serverUnreachable());
                return;
            }
            const Entry& entry = item->entry();
            std::optional<std::filesystem::path> destination;
            std::error_code failure;
            std::string failureDescription;
            // Tells which step `failure` came from: true while the size is read, false from the
            // rename on. `fileSystemError` chooses between its read and write codes by it.
            bool reading = true;
            // A record without a size cannot be verified; `failure` stays clear, so the file is
            // accepted and goes on to the rename.
            if (!entry.size()) {
                logger.notice("no documentSize for verification: id=" + id);
            } else {
                const std::uintmax_t actual = std::filesystem::file_size(*location, failure);
                // `failure` is tested first because `file_size` returns the largest unsigned value
                // on error, which would pass for a mismatch. With a recorded size of 1000 and 998
                // bytes on disk, the file is removed and the answer is code 259.
                if (!failure && actual != static_cast<std::uint64_t>(*entry.size())) {
                    logger.error("size mismatch: id=" + id + " expected=" + std::to_string(*entry.size()) +
                                 " actual=" + std::to_string(actual));
                    fail(foundation::Error(foundation::NSCocoaErrorDomain, NSFileReadCorruptFileError));
                    return;
                }
                if (failure) failureDescription = "The downloaded file’s size could not be read.";
            }
            // Reached with a clear `failure` when the size matched or was not recorded; a size
            // that could not be read skips the rename and is reported below.
            if (!failure) {
                reading = false;
                // The fresh UUID matters because a rename silently replaces an existing file: two
                // downloads of the same item would otherwise end on one path, and the second would
                // take the place of the first.
                destination = self->tempDir() /
                              temporaryDownloadName(entry.filename(), foundation::UUID::random().uuidString());
                std::filesystem::rename(*location, *destination, failure);
                if (failure) failureDescription = "The downloaded file could not be moved into place.";
            }
            if (failure) {
                const auto mapped = fileSystemError(failure, reading, failureDescription);
                logger.error("move/verify failed: id=" + id + " error=" + mapped.localizedDescription());
                // `destination` is still none when the size could not be read, which `discard`
                // accepts; `fail` then removes the session's own file.
                discard(destination);
                fail(mapped);
                return;
            }
            logger.info("ok: id=" + id + " dest=" + destination->string());
            // From here on the file is no longer removed by this code; the path passed on is the
            // renamed one, as `location` no longer exists.
            completion(*destination, item, std::nullopt);
        });
    logger_.info("starting: id=" + id + " url=" + loggableString(url));
    // A session task is created suspended and transfers nothing until resumed. Logging first keeps
    // the "starting" line ahead of any line the callback writes from another thread.
    task->resume();
    return task;
}

}  // namespace orvane
