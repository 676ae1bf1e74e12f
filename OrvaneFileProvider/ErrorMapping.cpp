/*
 * Reduces any failure to an error the system can act on. Exceptions enter through the
 * exception_ptr overload, which handles OrvaneError itself and passes the rest on in domain and
 * code form to the other overload. Both send HTTP statuses through mapHTTPStatus, and whatever
 * matches no rule ends as an unreachable server.
 */
#include "OrvaneFileProvider/ErrorMapping.h"

#include <variant>

#include "Common/OrvaneError.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"

namespace orvane {
namespace {

foundation::Error serverUnreachable() { return fileprovider::fileProviderError(fileprovider::kErrorServerUnreachable); }

}  // namespace

foundation::Error mapHTTPStatus(int status, const fileprovider::ItemIdentifier& identifier) {
    // These must be tested before the 4xx range below, which would otherwise report the item as
    // nonexistent. A 410 does fall into that range, while 302 and 500 reach the last line.
    if (status == 401 || status == 408 || status == 429) return serverUnreachable();
    if (status == 403) return foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFileReadNoPermissionError);
    if (status >= 400 && status <= 499) return fileprovider::errorForNonExistentItem(identifier);
    return serverUnreachable();
}

foundation::Error mapError(const foundation::Error& error, const fileprovider::ItemIdentifier& identifier) {
    const std::string domain = error.domain();
    // The platform's own file errors come as POSIX errors: they pass as the
    // Cocoa errors do, never as an unreachable server.
    if (domain == foundation::NSFileProviderErrorDomain || domain == foundation::NSCocoaErrorDomain ||
        domain == foundation::NSPOSIXErrorDomain) {
        return error;
    }
    if (domain == foundation::NSURLErrorDomain) {
        if (error.code() == foundation::NSURLErrorCancelled) {
            return foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSUserCancelledError);
        }
        return serverUnreachable();
    }
    if (domain == OrvaneError::errorDomain && error.code() == static_cast<std::int64_t>(OrvaneError::Case::httpStatus)) {
        const auto found = error.userInfo().find(httpStatusCodeKey);
        if (found != error.userInfo().end()) {
            // A status missing from the user info, or held there as another type, falls through to
            // the unreachable server.
            if (const auto* status = std::get_if<std::int64_t>(&found->second)) {
                return mapHTTPStatus(static_cast<int>(*status), identifier);
            }
        }
    }
    return serverUnreachable();
}

foundation::Error mapError(std::exception_ptr error, const fileprovider::ItemIdentifier& identifier) {
    // Rethrowing is how the concrete type is recovered. The empty catch-all only ends that probe,
    // and the original pointer is converted below. Null is not rethrown, as std::rethrow_exception
    // requires a non-null pointer.
    try {
        if (error) std::rethrow_exception(error);
    } catch (const OrvaneError& orvaneError) {
        if (const auto status = orvaneError.status()) return mapHTTPStatus(numericValue(*status), identifier);
        return serverUnreachable();
    } catch (...) {
    }
    return mapError(foundation::toError(error), identifier);
}

}  // namespace orvane
