// The error a cancelled task throws.
//
// `Task::checkCancellation()`, a cancelled `Task::sleep()` and every blocking
// call that honours the current task's cancellation throw `CancellationError`.
// Its domain/code form is "foundation.CancellationError", code 1, with an
// empty user info.  It is deliberately not the Cocoa user-cancelled error
// (NSCocoaErrorDomain 3072): code that reports a cancelled operation to the
// system builds that error itself, and mapping code that treats "a task's
// cancellation error" differently from a Cocoa error can tell them apart.
//
// THREAD-SAFETY: immutable; may be copied and read from any thread.
#pragma once

#include "Platform/Foundation/Error.h"

namespace foundation {

inline constexpr std::string_view CancellationErrorDomain = "foundation.CancellationError";
inline constexpr std::int64_t kCancellationErrorCode = 1;

class CancellationError final : public LocalizedError {
public:
    CancellationError() : LocalizedError("The task was cancelled.") {}

    std::string domain() const override { return std::string(CancellationErrorDomain); }
    std::int64_t code() const override { return kCancellationErrorCode; }
    // No user info: the error carries nothing but its identity.
    Error toError() const override { return Error(CancellationErrorDomain, kCancellationErrorCode); }
};

}  // namespace foundation
