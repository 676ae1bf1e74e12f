// The object-storage side of one part: its presigned address from the
// service, one HTTP PUT of the part file to that address, the ETag the
// storage answers with, and the retry policy around each PUT.
//
// `fetchPresignedURL` asks the service once (the connection itself resends
// after transport errors, 5xx and 429).  `uploadOnce` sends the part file --
// streamed from disk, never read into memory -- with "Content-Type:
// application/octet-stream" and the given "Content-MD5", at the URL loading
// system's low priority, straight to the presigned address: no bearer token
// and no device headers go to object storage.  The transfer is registered
// with the call's `UploadTaskRegistry` before it starts, so cancelling the
// registry stops it whenever the cancellation comes.  When the current task
// is cancelled the transfer is cancelled too.
//
// Outcomes of one PUT, by the first rule that applies:
//   transport error            -> that error (NSURLErrorDomain; -999 when cancelled)
//   2xx with an ETag           -> the ETag, one pair of surrounding quotes removed
//   2xx without an ETag        -> ZurizivoError missingETag
//   any other status           -> ZurizivoError httpStatus (500 for a code Common has no case for)
//   no HTTP answer             -> ZurizivoError localFailure
//
// `retry` runs its operation up to `maxAttempts` times, sleeping
// `initialDelay` seconds after the first failure and `multiplier` times longer
// after each further one.  A client error (4xx other than 429) of the storage
// ends it at once; every other failure is retried.  The error that ends the
// loop is the last attempt's own.  Sleeps of a cancelled task end at once.
//
// Log lines carry the presigned address's path at most, never its query.
//
// THREAD-SAFETY: a value; copies of one uploader are used by several parts
// at once.  It changes no state but the registry and the parent progress.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Common/AppLog.h"
#include "Common/WebConnection.h"
#include "OrvaneFileProvider/Uploading/MultiPartUploadParameter.h"
#include "OrvaneFileProvider/Uploading/UploadTaskRegistry.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/HTTPHeaderFields.h"

namespace orvane {

struct PartUploader {
    // The retry policy every caller uses around uploadOnce.
    static constexpr int maxAttempts = 5;
    static constexpr double initialDelay = 0.5;
    static constexpr double multiplier = 2.0;

    WebConnection connection;
    AppLog logger;

    foundation::URL fetchPresignedURL(const MultiPartUploadParameter& parameter, const std::string& itemIdentifier,
                                      const std::string& s3Key, std::uint64_t partNumber) const;

    // With a pending unit count, the transfer expects to send that many
    // bytes and, with a parent as well, its progress is attached to the
    // parent as a child worth that many units.
    std::string uploadOnce(const std::filesystem::path& fromFile, const std::string& contentMD5,
                           const foundation::URL& to, UploadTaskRegistry& registry,
                           const std::shared_ptr<foundation::Progress>& parentProgress,
                           std::optional<std::int64_t> pendingUnitCount) const;

    std::string retry(int maxAttempts, double initialDelay, double multiplier,
                      const std::function<std::string()>& operation) const;
};

// The ETag of a storage answer: the first header field named "ETag" in any
// case, without one pair of surrounding double quotes; none without one.
std::optional<std::string> eTag(const foundation::HTTPHeaderFields& fields);

}  // namespace orvane
