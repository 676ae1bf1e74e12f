// The shared-link records and requests as they go on the wire.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Common/WebService/Routes.h"
#include "Common/WebService/WebService.h"

namespace orvane {
namespace {

using nlohmann::json;
namespace WS = WebService;

TEST(SharedLinkRecords, RequestsKeepAbsentItemListsApartFromEmptyOnes) {
  SharedLinkRequest direct;
  direct.authenticationMethod = "password";
  direct.title = "ファイルリンク 2027-01-04";
  direct.password = "pw";
  const json directJSON = json::parse(encodeBody(direct));
  // An unset optional list must leave its key out entirely, whereas the empty vector further down
  // must appear as an empty array.
  EXPECT_FALSE(directJSON.contains("itemIds"));
  EXPECT_FALSE(directJSON.contains("mails"));
  // Never set above, so this pins that the default limit is written out as 0 instead of being
  // omitted.
  EXPECT_EQ(directJSON["downloadLimit"], 0);
  EXPECT_EQ(directJSON["title"], "ファイルリンク 2027-01-04");

  SharedLinkRequest normal;
  normal.itemIDs = std::vector<std::string>{};
  normal.authenticationMethod = "email";
  normal.mails = std::vector<AuthorizedRecipientAttribute>{{std::nullopt, "a@example.com"}};
  const json normalJSON = json::parse(encodeBody(normal));
  EXPECT_EQ(normalJSON["itemIds"], json::array());
  EXPECT_EQ(normalJSON["mails"], (json::array({{{"mail", "a@example.com"}}})));
  // The round trip shows that decoding restores the empty list as empty and not as absent.
  EXPECT_EQ(json::parse(encodeBody(normal)).get<SharedLinkRequest>(), normal);
}

TEST(SharedLinkRecords, LinksDecodeWithMissingMembersAndUnknownMethods) {
  // Only the id is required. An unknown method falls back to `none` instead of failing the whole
  // link.
  SharedLink link = json::parse(R"({"id": 7, "authenticationMethod": "fingerprint"})").get<SharedLink>();
  EXPECT_EQ(link.identifier, 7);
  EXPECT_FALSE(link.isDraft);
  EXPECT_EQ(link.authenticationMethod, SharedLink::AuthenticationMethod::none);
  EXPECT_TRUE(link.recipients.empty());
  EXPECT_FALSE(link.downloadAccessKey);
  EXPECT_THROW(json::parse(R"({"title": "no id"})").get<SharedLink>(), json::exception);
  EXPECT_EQ(title(SharedLink::AuthenticationMethod::password), "Password");
}

TEST(SharedLinkRecords, RequestsNameTheirPathsAndFlags) {
  EXPECT_EQ(WS::UpdateDraftSharedLinkParameter(1234).path(), "/api/v1/shared_links/drafts/1234");
  // A false flag is still written to the query, not dropped.
  EXPECT_EQ(encodeQuery(WS::CreateDraftSharedLinkParameter({}, true, false).queryItems()),
            "download=true&preview=false");
  WS::GetDefaultPasswordOfSharedLinkParameter password("/item_mails/default_password", {}, true, true);
  EXPECT_EQ(password.path(), std::string(password.route().pattern));
  EXPECT_EQ(WS::CreateDraftSharedLinkParameter::bodyData(), "{}");
  // No shared-link route is another route of the API.
  for (const Route* a : WS::Routes::sharedLinks) {
    // Routes may share a pattern if their methods differ. This loop makes no exception for the
    // same pointer, so it also fails if a shared-link route is listed in `Routes::all`; the next
    // loop has to skip comparing a route with itself.
    for (const Route* b : WS::Routes::all) EXPECT_FALSE(a->method == b->method && a->pattern == b->pattern) << a->name;
    for (const Route* b : WS::Routes::sharedLinks)
      EXPECT_TRUE(a == b || a->method != b->method || a->pattern != b->pattern) << a->name << " " << b->name;
  }
}

}  // namespace
}  // namespace orvane
