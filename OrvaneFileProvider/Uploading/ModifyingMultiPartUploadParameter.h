// The upload requests of new contents for an existing file, addressed by the
// file's own identifier.  The completion sends no name: the file keeps its
// own.  Item modification makes it with the logger category
// "Extension.ModifyingMultiPartUploadParameter".
#pragma once

#include "Common/AppLog.h"
#include "OrvaneFileProvider/Uploading/MultiPartUploadParameter.h"

namespace orvane {

class ModifyingMultiPartUploadParameter final : public MultiPartUploadParameter {
public:
    explicit ModifyingMultiPartUploadParameter(AppLog logger) : logger(std::move(logger)) {}

    // A body that cannot be encoded is logged here and thrown.
    APIParameterWithBody parametersForCreating(const std::string& fileID, std::int64_t fileSize) const override;
    AnyAPIParameter parametersForPresignedURL(const std::string& fileID, const std::string& s3Key,
                                              std::uint64_t partNumber) const override;
    // `name` is not sent.
    APIParameterWithBody parametersForCompleting(const std::string& fileID, const std::string& s3Key,
                                                 const std::vector<std::string>& eTags, const std::string& name,
                                                 const std::optional<Date>& mtime) const override;
    AnyAPIParameter parametersForAborting(const std::string& fileID, const std::string& s3Key) const override;

    AppLog logger;
};

}  // namespace orvane
