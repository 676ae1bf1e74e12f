/*
 * Checks how errors describe themselves, compare, expose their user info and convert to the common
 * Error type. A local typed error and the thrown() helper supply input: thrown() turns a value
 * into an exception_ptr, and the bridging test feeds a table of these to toError() and compares
 * domain, code and description. The other tests build Error values directly and read them back
 * through their accessors. They share no mutable state, so their order does not matter.
 */
#include "Platform/Foundation/Error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <system_error>

#include "Platform/Foundation/CancellationError.h"

using namespace foundation;

namespace {

// A typed error as modules declare them.
class SampleError final : public LocalizedError {
public:
    // code() reports these numbers unchanged, so the bridging table's expected 4 for brokenHeader
    // depends on them.
    enum class Code { brokenHeader = 4, tooLong = 7 };
    // The base is initialised before code_, so the message must be chosen from the parameter;
    // reading the member here would read an uninitialised value.
    explicit SampleError(Code code)
        : LocalizedError(code == Code::brokenHeader ? "The header is broken." : "The name is too long."),
          code_(code) {}
    std::string domain() const override { return "orvane.SampleError"; }
    std::int64_t code() const override { return static_cast<std::int64_t>(code_); }
    // Only tooLong has a suggestion. The nullopt for brokenHeader is what leaves its converted
    // user info with a single entry.
    std::optional<std::string> recoverySuggestion() const override {
        if (code_ == Code::tooLong) return "Use a shorter name.";
        return std::nullopt;
    }

private:
    Code code_;
};

// Throws the value and captures it inside the handler, because std::current_exception() returns
// null once no exception is being handled. E is deduced from the argument, so the thrown object
// keeps its exact type: SampleError is not sliced to its base, and 42 becomes an int exception.
template <typename E>
std::exception_ptr thrown(E value) {
    try {
        throw value;
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

TEST(ErrorTest, DescriptionComesFromUserInfoOrNamesDomainAndCode) {
    // With no user info there is no stored description, so the generic sentence is filled in from
    // the domain and the number 3072.
    Error bare(NSCocoaErrorDomain, NSUserCancelledError);
    EXPECT_EQ(bare.domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(bare.code(), 3072);
    EXPECT_TRUE(bare.userInfo().empty());
    EXPECT_EQ(bare.localizedDescription(),
              "The operation couldn\u2019t be completed. (NSCocoaErrorDomain error 3072.)");
    // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(bare.what(), bare.localizedDescription().c_str());
    EXPECT_FALSE(bare.recoverySuggestion());

    Error described(NSURLErrorDomain, NSURLErrorTimedOut,
                    localizedUserInfo("The request timed out.", "Try again later."));
    EXPECT_EQ(described.localizedDescription(), "The request timed out.");
    EXPECT_EQ(described.recoverySuggestion(), "Try again later.");
    // A non-string value under the description key is not a description.
    Error odd(NSURLErrorDomain, -1, UserInfo{{std::string(NSLocalizedDescriptionKey), std::int64_t{5}}});
    // The integer 5 is ignored as if the key were absent, and the code appears with its minus
    // sign.
    EXPECT_EQ(odd.localizedDescription(),
              "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1.)");
}

TEST(ErrorTest, UserInfoCarriesValuesAndUnderlyingErrors) {
    auto underlying = std::make_shared<const Error>(NSPOSIXErrorDomain, 2);
    Error error(NSFileProviderErrorDomain, -1005,
                UserInfo{{"NSFileProviderErrorNonExistentItemIdentifier", std::string("42")},
                         {"linkable", false},
                         {std::string(NSUnderlyingErrorKey), underlying}});
    EXPECT_EQ(error.stringValue("NSFileProviderErrorNonExistentItemIdentifier"), "42");
    // stringValue() gives the same empty result for a value of another type as for a missing key,
    // so a caller cannot tell the two apart by it.
    EXPECT_FALSE(error.stringValue("linkable"));  // not a string
    EXPECT_FALSE(error.stringValue("missing"));
    ASSERT_TRUE(error.underlyingError());
    EXPECT_TRUE(error.underlyingError()->is(NSPOSIXErrorDomain, 2));
    EXPECT_FALSE(Error(NSCocoaErrorDomain, 4).underlyingError());
}

TEST(ErrorTest, EqualityComparesDomainCodeAndUserInfoDeeply) {
    // Each call allocates a new inner error. Comparing the stored pointers instead of the errors
    // behind them would make even make(2) differ from make(2).
    auto make = [](std::int64_t innerCode) {
        return Error(NSCocoaErrorDomain, 4,
                     UserInfo{{std::string(NSUnderlyingErrorKey),
                               std::make_shared<const Error>(NSPOSIXErrorDomain, innerCode)}});
    };
    EXPECT_EQ(make(2), make(2));  // distinct pointers, equal values
    EXPECT_NE(make(2), make(13));
    EXPECT_NE(Error(NSCocoaErrorDomain, 4), Error(NSURLErrorDomain, 4));
    EXPECT_NE(Error(NSCocoaErrorDomain, 4), Error(NSCocoaErrorDomain, 5));
    // Domain and code agree here; the underlying error on one side alone makes them unequal.
    EXPECT_NE(Error(NSCocoaErrorDomain, 4), make(2));
    EXPECT_TRUE(Error(NSCocoaErrorDomain, 4).is(NSCocoaErrorDomain, 4));
}

TEST(ErrorTest, ErrorIsThrowableAndCatchableAsItsBases) {
    try {
        throw Error(NSCocoaErrorDomain, NSFeatureUnsupportedError);
    } catch (const LocalizedError& error) {
        // The conversion is called through the base reference and must give back an equal Error,
        // with nothing lost on the way.
        EXPECT_EQ(error.toError(), Error(NSCocoaErrorDomain, NSFeatureUnsupportedError));
    }
    EXPECT_THROW(throw Error(NSURLErrorDomain, NSURLErrorCancelled), std::exception);
}

TEST(ErrorTest, BridgesEveryKindOfException) {
    // One row per kind of input: the exception to convert and the three values that the resulting
    // Error must show.
    struct Case {
        const char* name;
        std::exception_ptr exception;
        std::string domain;
        std::int64_t code;
        std::string description;
    };
    // Where the text comes from the standard library, the expected description is taken from
    // what() of an identically built exception, since the wording differs between implementations.
    // A system_error in the generic category keeps its errno value under the POSIX domain, while
    // one in the future category falls back to the standard exception domain and code.
    const Case cases[] = {
        {"Error passes through", thrown(Error(NSURLErrorDomain, -1001, localizedUserInfo("slow"))),
         "NSURLErrorDomain", -1001, "slow"},
        {"typed error", thrown(SampleError(SampleError::Code::brokenHeader)), "orvane.SampleError", 4,
         "The header is broken."},
        // No user info, so the generic sentence.
        {"cancellation", thrown(CancellationError()), "foundation.CancellationError", 1,
         "The operation couldn\u2019t be completed. (foundation.CancellationError error 1.)"},
        {"std::exception", thrown(std::runtime_error("disk on fire")), "foundation.StandardException",
         kStandardExceptionCode, "disk on fire"},
        {"errno", thrown(std::system_error(ENOENT, std::generic_category(), "open")),
         "NSPOSIXErrorDomain", ENOENT, std::system_error(ENOENT, std::generic_category(), "open").what()},
        {"filesystem", thrown(std::filesystem::filesystem_error("stat", std::make_error_code(std::errc::permission_denied))),
         "NSPOSIXErrorDomain", EACCES,
         std::filesystem::filesystem_error("stat", std::make_error_code(std::errc::permission_denied)).what()},
        {"other category", thrown(std::system_error(std::make_error_code(std::future_errc::no_state))),
         "foundation.StandardException", kStandardExceptionCode,
         std::system_error(std::make_error_code(std::future_errc::no_state)).what()},
        {"not a std::exception", thrown(42), "foundation.StandardException", kUnknownExceptionCode,
         "An unknown exception was thrown."},
        {"null", nullptr, "foundation.StandardException", kNoExceptionCode, "No error was given."},
    };
    for (const auto& c : cases) {
        // All rows fail at the same lines below, so the row's name is needed to tell which one it
        // was.
        SCOPED_TRACE(c.name);
        // The null row must be answered without rethrowing, because std::rethrow_exception()
        // requires a non-null pointer.
        Error error = toError(c.exception);
        EXPECT_EQ(error.domain(), c.domain);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.localizedDescription(), c.description);
    }
}

TEST(ErrorTest, TypedErrorConversionCarriesDescriptionAndSuggestion) {
    Error error = SampleError(SampleError::Code::tooLong).toError();
    EXPECT_EQ(error.localizedDescription(), "The name is too long.");
    EXPECT_EQ(error.recoverySuggestion(), "Use a shorter name.");
    // The single entry is the description: a missing suggestion adds no key, not an empty one.
    EXPECT_EQ(SampleError(SampleError::Code::brokenHeader).toError().userInfo().size(), 1u);
    // The cancellation error carries no user info at all.
    EXPECT_TRUE(CancellationError().toError().userInfo().empty());
}
