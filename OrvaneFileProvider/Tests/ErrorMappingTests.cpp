/*
 * Passes failures of many kinds through mapError and mapHTTPStatus and checks the error that would
 * be answered to the system. Statuses and most kinds without a direct counterpart come down to
 * three outcomes, which expectMapped turns into exact checks. Errors already in the file provider,
 * Cocoa or POSIX domain are expected back as they are. The tests share only constants and need no
 * service, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include <set>
#include <stdexcept>

#include "Common/OrvaneError.h"
#include "OrvaneFileProvider/ErrorMapping.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/Foundation/CancellationError.h"

namespace orvane {
namespace {

using fileprovider::ItemIdentifier;

// The value itself is arbitrary, but the same identifier has to go into the mapping and into the
// expected error, since a no-such-item error is made for one item.
const ItemIdentifier kID("abc");

enum class Expected { unreachable, noSuchItem, noPermission };

// The label is printed with a failure, because the callers run through many values in a loop.
void expectMapped(const foundation::Error& error, Expected expected, const std::string& label) {
    switch (expected) {
        case Expected::unreachable:
            // Domain and code are compared here and the user info apart, since an unreachable
            // error must carry no details of the failure behind it.
            EXPECT_TRUE(error.is(foundation::NSFileProviderErrorDomain, fileprovider::kErrorServerUnreachable)) << label;
            EXPECT_TRUE(error.userInfo().empty()) << label;
            break;
        case Expected::noSuchItem:
            EXPECT_EQ(error, fileprovider::errorForNonExistentItem(kID)) << label;
            break;
        case Expected::noPermission:
            EXPECT_EQ(error, foundation::Error(foundation::NSCocoaErrorDomain, 257)) << label;
            break;
    }
}

TEST(ErrorMappingTest, EveryStatusTheServiceCanCarry) {
    // Together with 403 these are the exceptions; a status in neither place is expected to be
    // unreachable. A code newly added to the service's set therefore has to map to unreachable or
    // be listed here.
    const std::set<int> noSuchItem = {400, 402, 404, 405, 406, 407, 409, 410, 411, 412, 413, 414, 415, 416,
                                      417, 418, 421, 422, 423, 424, 426, 428, 431, 444, 451, 495, 496, 497, 499};
    for (HTTPStatusCode code : allHTTPStatusCodes) {
        const int status = numericValue(code);
        const Expected expected = status == 403             ? Expected::noPermission
                                  : noSuchItem.count(status) ? Expected::noSuchItem
                                                             : Expected::unreachable;
        // First as the exception that a failed call throws, then below as a plain error, because
        // mapError accepts both and must give the same result.
        const auto thrown = std::make_exception_ptr(OrvaneError(code, std::nullopt));
        expectMapped(mapError(thrown, kID), expected, "status " + std::to_string(status));
        // The same error after it was bridged to its domain/code form.
        expectMapped(mapError(OrvaneError(code, std::nullopt).toError(), kID), expected,
                     "bridged status " + std::to_string(status));
    }
}

TEST(ErrorMappingTest, StatusesOutsideTheServicesSet) {
    // 420 is in no list above and still means no such item, so an unlisted 4xx is not taken for an
    // outage, whereas 401, 408 and 429 are. 99, 600 and -1 lie outside the range of HTTP statuses.
    const std::pair<int, Expected> cases[] = {{401, Expected::unreachable}, {408, Expected::unreachable},
                                              {429, Expected::unreachable}, {420, Expected::noSuchItem},
                                              {599, Expected::unreachable}, {99, Expected::unreachable},
                                              {600, Expected::unreachable}, {-1, Expected::unreachable}};
    for (const auto& [status, expected] : cases) {
        expectMapped(mapHTTPStatus(status, kID), expected, std::to_string(status));
    }
}

TEST(ErrorMappingTest, ErrorsByKind) {
    const foundation::Error fileProvider(foundation::NSFileProviderErrorDomain, -1002, {{"k", std::string("v")}});
    const foundation::Error cocoa(foundation::NSCocoaErrorDomain, 4);
    EXPECT_EQ(mapError(std::make_exception_ptr(fileProvider), kID), fileProvider);
    EXPECT_EQ(mapError(cocoa, kID), cocoa);
    // The platform's own file errors: a failed file operation, as thrown and
    // as the system error that foundation::toError makes of it.
    const foundation::Error posix(foundation::NSPOSIXErrorDomain, ENOSPC);
    EXPECT_EQ(mapError(posix, kID), posix);
    // Compared with toError's result and then by domain, because the first check alone would
    // accept whatever domain toError chose.
    const auto thrownFileError = std::make_exception_ptr(
        std::filesystem::filesystem_error("copy", std::make_error_code(std::errc::no_such_file_or_directory)));
    EXPECT_EQ(mapError(thrownFileError, kID), foundation::toError(thrownFileError));
    EXPECT_EQ(mapError(thrownFileError, kID).domain(), foundation::NSPOSIXErrorDomain);
    // -999 is the exception among the URL errors tried here: it becomes Cocoa 3072, the error that
    // the lookup and download tests expect after cancel().
    EXPECT_EQ(mapError(foundation::Error(foundation::NSURLErrorDomain, -999, {{"k", std::string("v")}}), kID),
              foundation::Error(foundation::NSCocoaErrorDomain, 3072));

    // The last two rows are the edge cases: a thrown int is no std::exception, and an empty
    // exception_ptr may not be rethrown at all, so it has to be recognised beforehand. A cancelled
    // task also ends here, unlike the URL error -999 above.
    const std::pair<std::exception_ptr, const char*> unreachable[] = {
        {std::make_exception_ptr(foundation::Error(foundation::NSURLErrorDomain, -1001)), "timeout"},
        {std::make_exception_ptr(foundation::Error(foundation::NSURLErrorDomain, -1009)), "offline"},
        {std::make_exception_ptr(OrvaneError(OrvaneError::Case::requireOnetimeToken)), "two-step case"},
        {std::make_exception_ptr(OrvaneError(OrvaneError::Case::unknown)), "unknown case"},
        {std::make_exception_ptr(foundation::CancellationError()), "task cancelled"},
        {std::make_exception_ptr(std::runtime_error("decoding")), "other exception"},
        {std::make_exception_ptr(42), "not an exception"},
        {std::exception_ptr(), "nothing"},
    };
    for (const auto& [error, label] : unreachable) expectMapped(mapError(error, kID), Expected::unreachable, label);
}

}  // namespace
}  // namespace orvane
