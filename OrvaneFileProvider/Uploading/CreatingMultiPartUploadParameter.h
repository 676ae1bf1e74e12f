// The upload requests of a new file, addressed by the identifier of the
// folder that receives it.  Item creation makes it with the logger category
// "Extension.CreatingMultiPartUploadParameter".
#pragma once

#include "Common/AppLog.h"
#include "OrvaneFileProvider/Uploading/MultiPartUploadParameter.h"

namespace orvane {

class CreatingMultiPartUploadParameter final : public MultiPartUploadParameter {
public:
    explicit CreatingMultiPartUploadParameter(AppLog logger) : logger(std::move(logger)) {}

    // A body that cannot be encoded is logged here and thrown.
    APIParameterWithBody parametersForCreating(const std::string& parentItemIdentifier,
                                               std::int64_t fileSize) const override;
    AnyAPIParameter parametersForPresignedURL(const std::string& parentItemIdentifier, const std::string& s3Key,
                                              std::uint64_t partNumber) const override;
    APIParameterWithBody parametersForCompleting(const std::string& parentItemIdentifier, const std::string& s3Key,
                                                 const std::vector<std::string>& eTags, const std::string& name,
                                                 const std::optional<Date>& mtime) const override;
    AnyAPIParameter parametersForAborting(const std::string& parentItemIdentifier,
                                          const std::string& s3Key) const override;

    AppLog logger;
};

}  // namespace orvane
