// Errors with a domain and a code, and the base of the typed errors.
//
// Every failure in this code base is a thrown C++ exception.  Where a failure
// has to cross a boundary that speaks in (domain, code) pairs -- the file
// provider's answers to the system, URL loading results, alerts -- it is
// represented as a `foundation::Error`: an immutable value of a domain string,
// a signed code and a small user-info dictionary.
//
// `LocalizedError` is the base of every typed error (`TarError`,
// `OrvaneError`, `CancellationError`, ...).  It derives from std::exception and
// gives each error a domain, a code, a localized description and an optional
// recovery suggestion, plus the conversion `toError()`.  `Error` itself is a
// `LocalizedError`, so a plain domain/code error can be thrown and caught like
// any other:
//
//   throw foundation::Error(foundation::NSCocoaErrorDomain, 3328);
//
// `toError(std::exception_ptr)` bridges any caught exception to an `Error`:
//   - a `LocalizedError` (and so an `Error`) gives its own `toError()`;
//   - a std::system_error (std::filesystem errors included) whose category is
//     the generic or the system category gives NSPOSIXErrorDomain with the
//     errno value as code and what() as description;
//   - any other std::exception gives StandardExceptionErrorDomain, code
//     `kStandardExceptionCode`, with what() as the localized description;
//   - anything else thrown (an int, a string) gives StandardExceptionErrorDomain,
//     code `kUnknownExceptionCode`;
//   - a null exception_ptr gives StandardExceptionErrorDomain,
//     code `kNoExceptionCode` (a programming fault at the caller, reported
//     rather than crashed on).
//
// NOTE: codes of one domain are append-only: never renumber or reuse one.
// The file provider's own codes live in Platform/FileProvider.
//
// THREAD-SAFETY:
//  1. `Error` is immutable after construction; copies may be read from any
//     number of threads at once.
//  2. `LocalizedError` subclasses should be immutable too; the base keeps no
//     mutable state.
//  3. `toError()` has no side effects and may be called from any thread.
//
// EXAMPLE USAGE:
//   try { work(); }
//   catch (...) {
//     foundation::Error e = foundation::toError(std::current_exception());
//     if (e.domain() == foundation::NSURLErrorDomain && e.code() == foundation::NSURLErrorCancelled) ...
//   }
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace foundation {

// Domains.
inline constexpr std::string_view NSFileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr std::string_view NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view NSURLErrorDomain = "NSURLErrorDomain";
inline constexpr std::string_view NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
// Domain of errors bridged from exceptions that carry no domain of their own.
inline constexpr std::string_view StandardExceptionErrorDomain = "foundation.StandardException";

// Codes of StandardExceptionErrorDomain.
inline constexpr std::int64_t kStandardExceptionCode = 1;  // a std::exception
inline constexpr std::int64_t kUnknownExceptionCode = 2;   // not a std::exception
inline constexpr std::int64_t kNoExceptionCode = 3;        // null exception_ptr

// Codes of NSCocoaErrorDomain used across modules.
inline constexpr std::int64_t NSFileReadNoPermissionError = 257;
inline constexpr std::int64_t NSUserCancelledError = 3072;
inline constexpr std::int64_t NSFeatureUnsupportedError = 3328;

// Codes of NSURLErrorDomain used across modules.
inline constexpr std::int64_t NSURLErrorUnknown = -1;
inline constexpr std::int64_t NSURLErrorCancelled = -999;
inline constexpr std::int64_t NSURLErrorBadURL = -1000;
inline constexpr std::int64_t NSURLErrorTimedOut = -1001;

// User-info keys.
inline constexpr std::string_view NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr std::string_view NSLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
inline constexpr std::string_view NSLocalizedRecoverySuggestionErrorKey = "NSLocalizedRecoverySuggestion";
inline constexpr std::string_view NSUnderlyingErrorKey = "NSUnderlyingError";

class Error;

// One value of a user-info dictionary.  An underlying error is held by
// shared pointer so that errors can nest.
using UserInfoValue =
    std::variant<std::string, std::int64_t, double, bool, std::shared_ptr<const Error>>;

// The user-info dictionary: ordered by key so that its text form is stable.
using UserInfo = std::map<std::string, UserInfoValue, std::less<>>;

// Base of every typed error.  Subclasses pass their message (the text what()
// returns) to the constructor and override `domain()` and `code()`; the
// default `localizedDescription()` is that message.
class LocalizedError : public std::exception {
public:
    ~LocalizedError() override = default;

    const char* what() const noexcept override { return message_->c_str(); }

    // The error's domain; typed errors use a name of their own, such as
    // "orvane.TarError".
    virtual std::string domain() const = 0;
    // The error's code within its domain.
    virtual std::int64_t code() const = 0;
    // A user-readable sentence saying what went wrong.  Defaults to what().
    virtual std::string localizedDescription() const { return *message_; }
    // A user-readable sentence saying what to do about it; none by default.
    virtual std::optional<std::string> recoverySuggestion() const { return std::nullopt; }
    // The domain/code form.  The default carries the localized description
    // and, when there is one, the recovery suggestion in the user info.
    virtual Error toError() const;

protected:
    explicit LocalizedError(std::string message)
        : message_(std::make_shared<const std::string>(std::move(message))) {}
    LocalizedError(const LocalizedError&) = default;
    LocalizedError& operator=(const LocalizedError&) = default;

private:
    // Shared so that copying an exception never allocates.
    std::shared_ptr<const std::string> message_;
};

// An error in a named domain with a code and user info; immutable.
class Error final : public LocalizedError {
public:
    Error(std::string_view domain, std::int64_t code, UserInfo userInfo = {});

    std::string domain() const override { return domain_; }
    std::int64_t code() const override { return code_; }
    const UserInfo& userInfo() const { return userInfo_; }

    // NSLocalizedDescriptionKey when present, else a generic sentence naming
    // the domain and code: "The operation couldn’t be completed. (D error C.)".
    std::string localizedDescription() const override;
    // NSLocalizedRecoverySuggestionErrorKey when present.
    std::optional<std::string> recoverySuggestion() const override;
    Error toError() const override { return *this; }

    // NSUnderlyingErrorKey when present.
    std::shared_ptr<const Error> underlyingError() const;
    // The string stored under `key`, or none when absent or not a string.
    std::optional<std::string> stringValue(std::string_view key) const;

    // Same domain and code (the usual test of an error's identity).
    bool is(std::string_view domain, std::int64_t code) const {
        return code_ == code && domain_ == domain;
    }

    // Domain, code and user info all equal (underlying errors compared by value).
    friend bool operator==(const Error& a, const Error& b);

private:
    std::string domain_;
    std::int64_t code_;
    UserInfo userInfo_;
};

// The domain/code form of any caught exception; see the rules at the top.
// (Inside an error class, where the member `toError()` hides it, call it as
// `foundation::toError(...)`.)
Error toError(std::exception_ptr exception);

// A user-info dictionary that carries `description` (and `suggestion`, when
// given) under the localized keys.
UserInfo localizedUserInfo(std::string description,
                           std::optional<std::string> suggestion = std::nullopt);

}  // namespace foundation
