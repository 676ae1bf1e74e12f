// The requests of one multipart upload, for either family of the service's
// upload requests.
//
// A file reaches the service in four kinds of request: create the upload,
// ask for the presigned address of one part, complete the upload with the
// parts' ETags, abort it.  The service has them twice: for a new file,
// addressed by the folder that receives it
// (`CreatingMultiPartUploadParameter`), and for new contents of an existing
// file, addressed by the file itself (`ModifyingMultiPartUploadParameter`).
// The upload code is written once against this interface; a conforming
// value only builds requests, the caller sends them with
// `WebConnection::makeAPICall`.
//
// `itemIdentifier` is the same for the four requests of one upload: the
// parent folder's identifier for a new file, the file's own for new contents.
// Part numbers count from 1; `eTags` holds the ETag of part n at n - 1.
//
// Building a request cannot fail, except a body that Common cannot encode
// (its `CommonError`, passed on unchanged).
//
// THREAD-SAFETY: conforming values are immutable; one may be used from any
// number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/Date.h"
#include "Common/WebService/APIParameter.h"

namespace orvane {

// A request with the JSON body it is sent with.
struct APIParameterWithBody {
    AnyAPIParameter parameter;
    Body body;
};

class MultiPartUploadParameter {
public:
    virtual ~MultiPartUploadParameter() = default;

    virtual APIParameterWithBody parametersForCreating(const std::string& itemIdentifier,
                                                       std::int64_t fileSize) const = 0;
    virtual AnyAPIParameter parametersForPresignedURL(const std::string& itemIdentifier, const std::string& s3Key,
                                                      std::uint64_t partNumber) const = 0;
    virtual APIParameterWithBody parametersForCompleting(const std::string& itemIdentifier,
                                                         const std::string& s3Key,
                                                         const std::vector<std::string>& eTags,
                                                         const std::string& name,
                                                         const std::optional<Date>& mtime) const = 0;
    virtual AnyAPIParameter parametersForAborting(const std::string& itemIdentifier,
                                                  const std::string& s3Key) const = 0;
};

}  // namespace orvane
