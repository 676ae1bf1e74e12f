// Common's errors: their cases, descriptions and domain/code forms.
#include <gtest/gtest.h>

#include "Common/CommonError.h"
#include "Common/EntryError.h"
#include "Common/OrvaneBackendError.h"
#include "Common/OrvaneError.h"
#include "Common/WebConnectionError.h"
#include "Common/ZurizivoError.h"

namespace orvane {
namespace {

// Taking an exception_ptr keeps the error's dynamic type, as a catch-all handler would when
// passing it on.
foundation::Error bridged(const std::exception_ptr& error) { return foundation::toError(error); }

TEST(Errors, OrvaneErrorTellsTheStatusCaseFromTheNamedOnes) {
  // The status case carries the HTTP status and the service's body. Bridging keeps the status in
  // the user info, because the code, 1, only identifies the case.
  const OrvaneError status(HTTPStatusCode::forbidden, WebServiceError{"noRight", std::nullopt, std::nullopt});
  EXPECT_EQ(status.errorCase(), OrvaneError::Case::httpStatus);
  EXPECT_EQ(status.status(), HTTPStatusCode::forbidden);
  EXPECT_EQ(status.body()->code, "noRight");
  const auto error = bridged(std::make_exception_ptr(status));
  EXPECT_EQ(error.domain(), OrvaneError::errorDomain);
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(std::get<int64_t>(error.userInfo().at(std::string(httpStatusCodeKey))), 403);
  EXPECT_EQ(error.localizedDescription(), "The service answered with status 403 (Forbidden).");

  // Every case without status has a wire code that names it, and back.
  for (int64_t c = 2; c <= static_cast<int64_t>(OrvaneError::Case::unknown); ++c) {
    // The loop starts at 2 because 1 is the status case. It relies on the values being contiguous
    // and on unknown being the last; a case added after unknown would go untested.
    const auto errorCase = static_cast<OrvaneError::Case>(c);
    const OrvaneError named(errorCase);
    EXPECT_FALSE(named.status());
    EXPECT_EQ(OrvaneError::caseForWireCode(OrvaneError::wireCode(errorCase)), errorCase) << c;
    EXPECT_EQ(bridged(std::make_exception_ptr(named)).code(), c);
    EXPECT_FALSE(named.localizedDescription().empty());
  }
  // A wire code carries no status, so "httpStatus" gives none, just like the unrecognised
  // "tokenExpired".
  EXPECT_FALSE(OrvaneError::caseForWireCode("httpStatus"));
  EXPECT_FALSE(OrvaneError::caseForWireCode("tokenExpired"));
  EXPECT_EQ(OrvaneError(OrvaneError::Case::httpStatus).errorCase(), OrvaneError::Case::unknown)
      << "the status case needs a status";
}

TEST(Errors, EveryErrorBridgesToItsDomainAndCode) {
  // The code is the numeric value of the error's kind, not its payload: the WebConnectionError
  // made with status 599 still has code 1.
  struct Case {
    std::exception_ptr error;
    std::string_view domain;
    int64_t code;
  } cases[] = {
      {std::make_exception_ptr(CommonError(CommonError::Kind::keychainFailure, "locked")), CommonError::errorDomain, 3},
      {std::make_exception_ptr(EntryError()), EntryError::errorDomain, 1},
      {std::make_exception_ptr(OrvaneBackendError(OrvaneBackendError::Kind::noMatchingBackend, "h")),
       OrvaneBackendError::errorDomain, 1},
      {std::make_exception_ptr(WebConnectionError(WebConnectionError::Kind::unsupportedStatus, {}, 599)),
       WebConnectionError::errorDomain, 1},
      {std::make_exception_ptr(ZurizivoError::missingETag()), ZurizivoError::errorDomain, 2},
      {std::make_exception_ptr(ZurizivoError::localFailure("no answer")), ZurizivoError::errorDomain, 4},
  };
  for (const auto& c : cases) {
    const auto error = bridged(c.error);
    EXPECT_EQ(error.domain(), c.domain);
    EXPECT_EQ(error.code(), c.code) << c.domain;
    EXPECT_FALSE(error.localizedDescription().empty());
  }
}

// A status error keeps the exact status, stored under the same user info key as OrvaneError's, and
// 429 classifies as a client error because it lies in the 400 range. invalidURL involves no answer
// from a server, so it has no status.
TEST(Errors, ZurizivoKindsAndTheirStatus) {
  const auto status = ZurizivoError::httpStatus(HTTPStatusCode::tooManyRequests);
  EXPECT_EQ(status.kind(), ZurizivoError::Kind::httpStatus);
  EXPECT_EQ(status.status(), HTTPStatusCode::tooManyRequests);
  EXPECT_EQ(responseType(*status.status()), HTTPResponseType::clientError);
  EXPECT_EQ(std::get<int64_t>(status.toError().userInfo().at(std::string(httpStatusCodeKey))), 429);
  EXPECT_FALSE(ZurizivoError::invalidURL().status());
  EXPECT_EQ(ZurizivoError::invalidURL().kind(), ZurizivoError::Kind::invalidURL);
}

// The second argument means different things by kind: a setting's path for settingMissing, the
// host for noMatchingBackend. The host is quoted with its capital letter kept, which matters
// because hosts are matched by exact case.
TEST(Errors, DescriptionsNameTheSettingOrHost) {
  const OrvaneBackendError missing(OrvaneBackendError::Kind::settingMissing, "production.clientSecret");
  EXPECT_NE(missing.localizedDescription().find("production.clientSecret"), std::string::npos);
  EXPECT_TRUE(missing.recoverySuggestion());
  const OrvaneBackendError host(OrvaneBackendError::Kind::noMatchingBackend, "Example.test");
  EXPECT_NE(host.localizedDescription().find("\"Example.test\""), std::string::npos);
}

}  // namespace
}  // namespace orvane
