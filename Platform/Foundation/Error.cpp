/*
 * Builds domain/code error values and converts exceptions of other kinds into them. An Error
 * settles its description once, in the constructor, and hands it to the base class as the what()
 * text, while the user info stays available for lookups by key. Typed errors reach the same form
 * through their virtual getters, and the free toError() rethrows an exception pointer to find out
 * which conversion applies. Equality goes through the user info and follows nested errors by
 * value.
 */
#include "Platform/Foundation/Error.h"

#include <charconv>
#include <system_error>

namespace foundation {

namespace {

std::string decimal(std::int64_t value) {
    char buffer[24];
    // The longest result, -9223372036854775808, has 20 characters, so the conversion fits the
    // buffer. to_chars writes no terminating NUL, which is why the string is built from the
    // pointer range.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    return std::string(buffer, end);
}

std::string genericDescription(std::string_view domain, std::int64_t code) {
    std::string text = "The operation couldn\u2019t be completed. (";
    text += domain;
    text += " error ";
    text += decimal(code);
    text += ".)";
    return text;
}

// A value of another type under the key, such as a number, counts as absent.
std::optional<std::string> stringIn(const UserInfo& info, std::string_view key) {
    auto it = info.find(key);
    if (it == info.end()) {
        return std::nullopt;
    }
    if (const auto* text = std::get_if<std::string>(&it->second)) {
        return *text;
    }
    return std::nullopt;
}

std::string describe(std::string_view domain, std::int64_t code, const UserInfo& info) {
    if (auto text = stringIn(info, NSLocalizedDescriptionKey)) {
        return *text;
    }
    return genericDescription(domain, code);
}

bool sameValue(const UserInfoValue& a, const UserInfoValue& b) {
    if (a.index() != b.index()) {
        return false;
    }
    // The variant's own comparison would compare these pointers by address, so two separately
    // built but equal underlying errors would differ. Comparing the pointees recurses through
    // operator==; two null pointers are equal, and a null never equals a non-null.
    if (const auto* left = std::get_if<std::shared_ptr<const Error>>(&a)) {
        const auto& right = std::get<std::shared_ptr<const Error>>(b);
        if (!*left || !right) {
            return !*left && !right;
        }
        return **left == *right;
    }
    return a == b;
}

}  // namespace

Error LocalizedError::toError() const {
    return Error(domain(), code(), localizedUserInfo(localizedDescription(), recoverySuggestion()));
}

// The base is initialized before the members, so describe() still reads the full dictionary before
// userInfo is moved from. With domain "D", code 7 and no description, what() becomes "The
// operation couldn’t be completed. (D error 7.)".
Error::Error(std::string_view domain, std::int64_t code, UserInfo userInfo)
    : LocalizedError(describe(domain, code, userInfo)),
      domain_(domain),
      code_(code),
      userInfo_(std::move(userInfo)) {}

std::string Error::localizedDescription() const { return what(); }

std::optional<std::string> Error::recoverySuggestion() const {
    return stringIn(userInfo_, NSLocalizedRecoverySuggestionErrorKey);
}

std::shared_ptr<const Error> Error::underlyingError() const {
    auto it = userInfo_.find(NSUnderlyingErrorKey);
    if (it == userInfo_.end()) {
        return nullptr;
    }
    if (const auto* error = std::get_if<std::shared_ptr<const Error>>(&it->second)) {
        return *error;
    }
    return nullptr;
}

std::optional<std::string> Error::stringValue(std::string_view key) const {
    return stringIn(userInfo_, key);
}

bool operator==(const Error& a, const Error& b) {
    if (!a.is(b.domain_, b.code_) || a.userInfo_.size() != b.userInfo_.size()) {
        return false;
    }
    // Both maps are sorted by key and the sizes were found equal above, so one lockstep pass pairs
    // the entries and right cannot run past its end.
    for (auto left = a.userInfo_.begin(), right = b.userInfo_.begin(); left != a.userInfo_.end();
         ++left, ++right) {
        if (left->first != right->first || !sameValue(left->second, right->second)) {
            return false;
        }
    }
    return true;
}

UserInfo localizedUserInfo(std::string description, std::optional<std::string> suggestion) {
    UserInfo info;
    info.emplace(NSLocalizedDescriptionKey, std::move(description));
    if (suggestion) {
        info.emplace(NSLocalizedRecoverySuggestionErrorKey, std::move(*suggestion));
    }
    return info;
}

Error toError(std::exception_ptr exception) {
    // Rethrowing a null exception_ptr is undefined behavior, so this case must be answered first.
    if (!exception) {
        return Error(StandardExceptionErrorDomain, kNoExceptionCode,
                     localizedUserInfo("No error was given."));
    }
    try {
        std::rethrow_exception(exception);
    } catch (const LocalizedError& error) {
        return error.toError();
    } catch (const std::system_error& error) {
        const auto& category = error.code().category();
        // Only these two categories keep their number as the code. The same number in another
        // category, such as iostream's, means something else, so that case keeps just the message.
        if (category == std::generic_category() || category == std::system_category()) {
            return Error(NSPOSIXErrorDomain, error.code().value(), localizedUserInfo(error.what()));
        }
        return Error(StandardExceptionErrorDomain, kStandardExceptionCode,
                     localizedUserInfo(error.what()));
    } catch (const std::exception& error) {
        return Error(StandardExceptionErrorDomain, kStandardExceptionCode,
                     localizedUserInfo(error.what()));
    } catch (...) {
        return Error(StandardExceptionErrorDomain, kUnknownExceptionCode,
                     localizedUserInfo("An unknown exception was thrown."));
    }
}

}  // namespace foundation
