/*
 * Builds the four requests of an upload for both families, each method wrapping the matching
 * WebService type. Creating and completing pair a parameter with a JSON body made by its static
 * bodyData; the presigned address and the abort carry the identifier and key in the parameter
 * itself and have no body. Nothing is sent or stored here, so the calls depend on each other only
 * through the s3Key and ETags that the caller passes in.
 */
#include "Common/WebService/UploadParameters.h"
#include "OrvaneFileProvider/Uploading/CreatingMultiPartUploadParameter.h"
#include "OrvaneFileProvider/Uploading/ModifyingMultiPartUploadParameter.h"
#include "Platform/Foundation/Error.h"

namespace orvane {

namespace {

// The create body, or the encoding error logged with `failureLine` and
// thrown on.
template <typename BuildBody>
Body createBody(const AppLog& logger, const char* failureLine, BuildBody build) {
    try {
        return build();
    } catch (...) {
        // Logged here because uploadFile runs the create step before its own try block, which
        // would otherwise log the error.
        logger.error(failureLine + foundation::toError(std::current_exception()).localizedDescription());
        // A bare throw passes on the original exception with its type, not the converted one used
        // for the text.
        throw;
    }
}

}  // namespace

APIParameterWithBody CreatingMultiPartUploadParameter::parametersForCreating(const std::string& parentItemIdentifier,
                                                                             std::int64_t fileSize) const {
    Body body = createBody(logger, "❌️ parametersForCreating (create) failed: ", [&] {
        return WebService::CreateMultiPartUploadParameter::bodyData(parentItemIdentifier, fileSize);
    });
    return {WebService::CreateMultiPartUploadParameter(), std::move(body)};
}

// The part number goes through unchanged and unchecked; the caller counts from 1, as
// uploadZeroBytePart does for its single part.
AnyAPIParameter CreatingMultiPartUploadParameter::parametersForPresignedURL(const std::string& parentItemIdentifier,
                                                                            const std::string& s3Key,
                                                                            std::uint64_t partNumber) const {
    return WebService::PresignedURLParameter(parentItemIdentifier, s3Key, partNumber);
}

// The ETags must already be in part order, since they are handed over as they come. An encoding
// error is not logged here: uploadFile catches it, sends the abort unless one has started, and
// logs it.
APIParameterWithBody CreatingMultiPartUploadParameter::parametersForCompleting(
    const std::string& parentItemIdentifier, const std::string& s3Key, const std::vector<std::string>& eTags,
    const std::string& name, const std::optional<Date>& mtime) const {
    Body body = WebService::CompleteMultiPartUploadParameter::bodyData(parentItemIdentifier, s3Key, eTags, name, mtime);
    return {WebService::CompleteMultiPartUploadParameter(), std::move(body)};
}

// uploadFile builds this request as soon as it has the key, so that its cancellation handler can
// send it without coming back here.
AnyAPIParameter CreatingMultiPartUploadParameter::parametersForAborting(const std::string& parentItemIdentifier,
                                                                        const std::string& s3Key) const {
    return WebService::AbortMultiPartUploadParameter(parentItemIdentifier, s3Key);
}

APIParameterWithBody ModifyingMultiPartUploadParameter::parametersForCreating(const std::string& fileID,
                                                                              std::int64_t fileSize) const {
    // The differing log text tells a failed modification from a failed creation.
    Body body = createBody(logger, "❌️ parametersForCreating (modify) failed: ", [&] {
        return WebService::CreateMultiPartUploadForModificationParameter::bodyData(fileID, fileSize);
    });
    return {WebService::CreateMultiPartUploadForModificationParameter(), std::move(body)};
}

AnyAPIParameter ModifyingMultiPartUploadParameter::parametersForPresignedURL(const std::string& fileID,
                                                                             const std::string& s3Key,
                                                                             std::uint64_t partNumber) const {
    return WebService::PresignedURLForModificationParameter(fileID, s3Key, partNumber);
}

// The name parameter stays unnamed because the interface demands it while this body has no place
// for it; the modification time is still passed on.
APIParameterWithBody ModifyingMultiPartUploadParameter::parametersForCompleting(
    const std::string& fileID, const std::string& s3Key, const std::vector<std::string>& eTags, const std::string&,
    const std::optional<Date>& mtime) const {
    Body body = WebService::CompleteMultiPartUploadForModificationParameter::bodyData(fileID, s3Key, eTags, mtime);
    return {WebService::CompleteMultiPartUploadForModificationParameter(), std::move(body)};
}

// Takes the same file identifier and key as the upload's other requests, so that the abort
// addresses that upload.
AnyAPIParameter ModifyingMultiPartUploadParameter::parametersForAborting(const std::string& fileID,
                                                                         const std::string& s3Key) const {
    return WebService::AbortMultiPartUploadForModificationParameter(fileID, s3Key);
}

}  // namespace orvane
