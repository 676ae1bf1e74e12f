// Answers of requests chosen at run time (`AnyAPIParameter`), which come back
// as a std::any: the record of the expected type, or a failure of the
// caller's.
#pragma once

#include <any>
#include <string>

#include "Common/AppLog.h"
#include "Common/ZurizivoError.h"

namespace orvane {

// The readable name of the type an answer holds ("orvane::VQMItem").
std::string answerTypeName(const std::any& answer);

// The answer as a T.  When it holds something else: logs `castFailureLine`
// at error level (followed by the held type's name when `withTypeName`) and
// throws the local-failure kind of ZurizivoError.
template <typename T>
T castAnswer(std::any answer, const AppLog& logger, const std::string& castFailureLine, bool withTypeName) {
    if (T* record = std::any_cast<T>(&answer)) return std::move(*record);
    logger.error(withTypeName ? castFailureLine + answerTypeName(answer) : castFailureLine);
    throw ZurizivoError::localFailure("The service answered with an unexpected record.");
}

}  // namespace orvane
