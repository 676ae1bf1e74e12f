// Request parameters: paths, queries and bodies as the wire format defines
// them, and the route matching the service emulator relies on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Common/CommonError.h"
#include "Common/HTTPStatusCode.h"
#include "Common/WebService/WebService.h"

namespace orvane {
namespace {

using namespace WebService;
using nlohmann::json;

// Pins the wire format by comparing built requests, bodies and route matches with literal text,
// with no connection involved. requestLine joins method, path and encoded query into one string,
// so a parameter class can be checked against a single literal. The later tests parse bodies back
// into JSON, turn paths back into identifiers through matchRoute, decode an answer through the
// type-erased parameter, and sweep the status table by number. The tests share no state and can
// run in any order.
template <APIParameter P>
std::string requestLine(const P& p) {
  std::string line = std::string(methodName(p.route().method)) + " " + p.path();
  const auto query = encodeQuery(p.queryItems());
  // An empty query adds no question mark, so a parameter without query items ends at its path.
  if (!query.empty()) line += "?" + query;
  return line;
}

// Path values and query values are both percent-encoded: in "a/b c" the slash becomes %2F and the
// space %20, so an identifier cannot add a segment of its own. A query item whose value is nullopt
// appears as a bare name, as in "x=1&flag".
TEST(WebService, EveryParameterBuildsItsRequestLine) {
  // Passed to the constructors that take extra query items, so their expected lines show only what
  // the class adds by itself.
  const QueryItems none;
  // Dates carry milliseconds: 1700000000.25 seconds becomes 2023-11-14T22:13:20.250Z, with its
  // colons encoded as %3A.
  const std::pair<std::string, std::string> cases[] = {
      {requestLine(VQMItemParameter("a/b c", {})), "GET /api/v1/items/a%2Fb%20c"},
      {requestLine(VQMItemParameter("7", {{"x", "1"}, {"flag", std::nullopt}})), "GET /api/v1/items/7?x=1&flag"},
      {requestLine(MyFolderParameter()), "GET /api/v1/my_folder"},
      {requestLine(MyVolumesParameter()), "GET /api/v1/my_volumes"},
      {requestLine(LSParameter("01", 200, 100)), "GET /api/v1/items/01/children?offset=200&limit=100"},
      {requestLine(DownloadParameter("9", none)), "GET /api/v1/items/9/download"},
      {requestLine(FetchThumbnailParameter("9", {{"max_width", "64"}}, true, false)),
       "GET /api/v1/items/9/thumbnail?max_width=64&generate=true&square=false"},
      {requestLine(VQMSearchFolderItemsParameter("a&b", 20)), "GET /api/v1/search?keyword=a%26b&offset=20"},
      {requestLine(VQMEventsParameter(std::nullopt)), "GET /api/v1/events"},
      {requestLine(VQMEventsParameter(dateFromSecondsSince1970(1700000000.25))),
       "GET /api/v1/events?since=2023-11-14T22%3A13%3A20.250Z"},
      {requestLine(CreateFolderParameter(none)), "POST /api/v1/folders"},
      {requestLine(RenameParameter("3", folderContentType, none)), "PUT /api/v1/folders/3/name"},
      {requestLine(RenameParameter("3", itemContentType, none)), "PUT /api/v1/files/3/name"},
      {requestLine(MoveParameter(none, true, true)), "POST /api/v1/items/move?keepSharedLinks=true&notify=true"},
      {requestLine(TrashParameter("3", folderContentType, none, true, true)),
       "POST /api/v1/folders/3/trash?recursive=true&notify=true"},
      {requestLine(TrashParameter("3", itemContentType, none, true, false)),
       "POST /api/v1/files/3/trash?recursive=true&notify=false"},
      {requestLine(VQMKnockParameter("a b.txt", 0, "01")), "GET /api/v1/folders/01/knock?name=a%20b.txt&size=0"},
      {requestLine(CreateMultiPartUploadParameter(none)), "POST /api/v1/uploads"},
      {requestLine(PresignedURLParameter("p", "k/1", 10000)),
       "GET /api/v1/uploads/part_url?parentId=p&key=k%2F1&partNumber=10000"},
      {requestLine(CompleteMultiPartUploadParameter(none)), "POST /api/v1/uploads/complete"},
      {requestLine(AbortMultiPartUploadParameter("p", "k")), "DELETE /api/v1/uploads?parentId=p&key=k"},
      {requestLine(CreateMultiPartUploadForModificationParameter(none)), "POST /api/v1/file_uploads"},
      {requestLine(PresignedURLForModificationParameter("f", "k", 1)),
       "GET /api/v1/file_uploads/part_url?fileId=f&key=k&partNumber=1"},
      {requestLine(CompleteMultiPartUploadForModificationParameter(none)), "POST /api/v1/file_uploads/complete"},
      {requestLine(AbortMultiPartUploadForModificationParameter("f", "k")),
       "DELETE /api/v1/file_uploads?fileId=f&key=k"},
      {requestLine(CredentialParameter()), "POST /api/v1/oauth/token"},
      {requestLine(RefreshCredentialParameter()), "POST /api/v1/oauth/token"},
      {requestLine(AuthenticatedUserParameter()), "GET /api/v1/me"},
      {requestLine(CurrentEnterpriseParameter()), "GET /api/v1/enterprise"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the index in the message tells
  // which row failed.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
  // An authorised route without a stored credential fails before it is sent, so a token request,
  // which is how a credential is first obtained, must not be one.
  EXPECT_FALSE(CredentialParameter().route().authorized);
  EXPECT_TRUE(VQMItemParameter("1").route().authorized);
}

// Bodies are compared as parsed JSON: key order and spacing may change, but a missing or an extra
// key fails.
TEST(WebService, BodiesCarryTheirFieldsAndDecodeWithTheSameRecords) {
  EXPECT_EQ(json::parse(CreateFolderParameter::bodyData("Docs", "01")), json::parse(R"({"name":"Docs","parentId":"01"})"));
  EXPECT_EQ(json::parse(RenameParameter::bodyData("b")), json::parse(R"({"name":"b"})"));
  EXPECT_EQ(json::parse(MoveParameter::bodyData("1", "2")), json::parse(R"({"id":"1","parentId":"2"})"));
  // A size of 0 must stay in the body as a number rather than being dropped as if it were absent.
  EXPECT_EQ(json::parse(CreateMultiPartUploadParameter::bodyData("p", 0)), json::parse(R"({"parentId":"p","size":0})"));
  EXPECT_EQ(json::parse(CreateMultiPartUploadForModificationParameter::bodyData("f", 5)),
            json::parse(R"({"fileId":"f","size":5})"));
  // A whole second still has three decimals, so 1700000000.0 ends in 20.000Z.
  const auto complete = json::parse(CompleteMultiPartUploadParameter::bodyData(
      "p", "k", {"e1", "e2"}, "n.bin", dateFromSecondsSince1970(1700000000.0)));
  EXPECT_EQ(complete, json::parse(R"({"parentId":"p","key":"k","eTags":["e1","e2"],"name":"n.bin",
      "mtime":"2023-11-14T22:13:20.000Z"})"));
  EXPECT_EQ(complete.get<CompleteMultiPartUploadBody>().eTags.size(), 2u);
  // The nullopt argument must leave no key behind; a null in its place would fail the comparison.
  const auto modify = json::parse(CompleteMultiPartUploadForModificationParameter::bodyData("f", "k", {"e"}, std::nullopt));
  EXPECT_EQ(modify, json::parse(R"({"fileId":"f","key":"k","eTags":["e"]})"));

  // Both token bodies are read back through one record type, so the grant type and the fields left
  // unset tell them apart.
  const auto create = json::parse(CredentialParameter::dataForCreate("cid", "csecret", {"alice", "pw"}, "", std::nullopt))
                          .get<CredentialRequestBody>();
  EXPECT_EQ(create.grantType, "password");
  EXPECT_EQ(create.enterpriseAccount, "") << "an empty team account is sent as it stands";
  EXPECT_FALSE(create.onetimeToken);
  const auto refresh = json::parse(RefreshCredentialParameter::dataForRefresh("cid", "cs", "rt")).get<CredentialRequestBody>();
  EXPECT_EQ(refresh.grantType, "refresh_token");
  EXPECT_EQ(refresh.refreshToken, "rt");
  EXPECT_FALSE(refresh.password);
}

// The byte 0xff cannot occur in UTF-8, so no JSON text can be made from it. The failure has to
// surface as a CommonError; an exception of another type would escape the catch below and fail the
// test.
TEST(WebService, TextThatIsNotUTF8CannotBeEncoded) {
  try {
    CreateFolderParameter::bodyData("bad\xff", "p");
    // Reached only when nothing was thrown; without it a silent success would pass.
    FAIL() << "no error";
  } catch (const CommonError& e) {
    EXPECT_EQ(e.kind(), CommonError::Kind::encodingFailed);
  }
}

// Building a path and matching it must be inverses, and a path that does not fit the pattern must
// give no values at all.
TEST(WebService, RoutesMatchTheirOwnPathsOnly) {
  // Identifiers come back as they went in; dots alone are no dot segments.
  for (const std::string id : {"a/b c", ".", "..", "...", "a..b"}) {
    const auto path = VQMItemParameter(id).path();
    EXPECT_FALSE(path.ends_with("/.") || path.ends_with("/..")) << path;
    const auto values = matchRoute(Routes::item.pattern, path);
    // ASSERT leaves the test here on a failed match, before the empty optional would be
    // dereferenced.
    ASSERT_TRUE(values) << id;
    EXPECT_EQ(values->at("id"), id);
  }
  // The segment counts must agree, and this path has one segment more than an item's path.
  EXPECT_FALSE(matchRoute(Routes::item.pattern, "/api/v1/items/1/children"));
  // The trailing slash yields an empty last segment, so the counts agree and the match fails on
  // the empty identifier instead.
  EXPECT_FALSE(matchRoute(Routes::item.pattern, "/api/v1/items/"));
  // A malformed escape fails the whole match rather than handing its raw text on as an identifier.
  EXPECT_FALSE(matchRoute(Routes::listing.pattern, "/api/v1/items/%zz/children"));
  EXPECT_TRUE(matchRoute(Routes::myFolder.pattern, "/api/v1/my_folder"));
  // No two routes share method and pattern but the credential grant types.
  for (size_t i = 0; i < Routes::all.size(); ++i)
    for (size_t j = i + 1; j < Routes::all.size(); ++j)
      EXPECT_FALSE(Routes::all[i]->method == Routes::all[j]->method &&
                   Routes::all[i]->pattern == Routes::all[j]->pattern)
          << Routes::all[i]->name << " and " << Routes::all[j]->name;
  EXPECT_EQ(percentDecode("a+b%20c", true), "a b c");
  EXPECT_FALSE(percentDecode("%4"));
}

// The wrapper hides the parameter class but keeps its answer type, so decode returns a std::any
// that has to be cast to exactly that type.
TEST(WebService, AnyParameterDecodesItsOwnAnswerType) {
  AnyAPIParameter any = CreateMultiPartUploadParameter();
  EXPECT_EQ(any.route().pattern, Routes::createUpload.pattern);
  EXPECT_EQ(any.returnTypeName(), "orvane::MultiPartUpload");
  const auto answer = any.decode(R"({"key":"k1"})");
  // The pointer form of any_cast gives null on a wrong type, so a mismatch is reported here before
  // the value form below would throw.
  ASSERT_NE(std::any_cast<MultiPartUpload>(&answer), nullptr);
  EXPECT_EQ(std::any_cast<MultiPartUpload>(answer).key, "k1");
  AnyAPIParameter abort = AbortMultiPartUploadParameter("p", "k");
  // An empty text is not valid JSON, so this passes only if the abort request's answer is not
  // parsed as a record.
  EXPECT_NO_THROW(abort.decode(""));
}

// Sweeps the numbers 0 to 999: a number that maps to a status must convert back to itself and fall
// into the class of its hundreds digit.
TEST(HTTPStatusCodes, SixtySixStatusesWithTheirClasses) {
  int known = 0;
  for (int n = 0; n < 1000; ++n) {
    const auto code = statusCode(n);
    if (!code) continue;
    ++known;
    EXPECT_EQ(numericValue(*code), n);
    // The classes are numbered from zero, so 404 gives 404 / 100 - 1 = 3.
    EXPECT_EQ(static_cast<int>(responseType(*code)), n / 100 - 1) << n;
  }
  // The total keeps the sweep from passing on an empty table, and has to be changed together with
  // the set of statuses.
  EXPECT_EQ(known, 66);
  // Numbers in the gaps give no value rather than a neighbouring status; -1 lies below the sweep
  // above.
  for (int n : {103, 209, 309, 419, 420, 425, 430, 432, 450, 498, 509, 512, 600, -1})
    EXPECT_FALSE(statusCode(n)) << n;
  EXPECT_EQ(reasonPhrase(HTTPStatusCode::notFound), "Not Found");
}

}  // namespace
}  // namespace orvane
