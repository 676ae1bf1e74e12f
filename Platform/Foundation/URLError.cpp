/*
 * Wraps a code and a sentence into an Error in NSURLErrorDomain.
 */
#include "Platform/Foundation/URLError.h"

namespace foundation {

Error makeURLError(std::int64_t code, std::string description) {
    return Error(NSURLErrorDomain, code, localizedUserInfo(std::move(description)));
}

}  // namespace foundation
