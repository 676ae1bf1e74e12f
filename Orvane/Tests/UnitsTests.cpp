// Launch modes, the link parts the host reads, and the program's opened items.
#include <gtest/gtest.h>

#include <fstream>

#include "Orvane/Sources/AppDelegate/LaunchMode.h"
#include "Orvane/Sources/AppDelegate/URLComponents.h"
#include "Orvane/Sources/HostMain.h"
#include "Platform/Desktop/Workspace.h"
#include "TestSupport.h"

namespace orvane {
namespace {

// Each mode must survive the way to its raw value and back. Reading is exact: "Normal" with a
// capital letter and the empty string give no mode, not a default one.
TEST(LaunchModeTests, RawValuesAreTheCaseNames) {
  for (auto mode : {LaunchMode::authenticator, LaunchMode::fromClassicOrvane, LaunchMode::normal,
                    LaunchMode::unarchiving, LaunchMode::undefined}) {
    EXPECT_EQ(launchModeFromRawValue(rawValue(mode)), mode);
  }
  EXPECT_EQ(rawValue(LaunchMode::fromClassicOrvane), "fromClassicOrvane");
  EXPECT_EQ(launchModeFromRawValue("Normal"), std::nullopt);
  EXPECT_EQ(launchModeFromRawValue(""), std::nullopt);
}

TEST(URLComponentsTests, SplitsLinksAndDocuments) {
  auto evict = URLComponents::parse("orvane://evict?path=Team%20A%2FDocs&path=second&flag");
  ASSERT_TRUE(evict);
  EXPECT_EQ(evict->scheme, "orvane");
  EXPECT_EQ(evict->host, "evict");
  // The name occurs twice and the first one counts. Its %2F becomes a slash only in the decoded
  // value.
  EXPECT_EQ(evict->firstQueryItem("path")->value, "Team A/Docs");
  // An item without "=" is present but has no value, unlike "none" below, for which there is no
  // item at all.
  EXPECT_EQ(evict->firstQueryItem("flag")->value, std::nullopt);
  EXPECT_EQ(evict->firstQueryItem("none"), std::nullopt);

  auto file = URLComponents::parse("file:///home/a/My%20Photos.orvanezip");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, "/home/a/My Photos.orvanezip");
  EXPECT_EQ(file->lastPathComponent(), "My Photos.orvanezip");
  EXPECT_EQ(URLComponents::parse("ORVANEAUTH://launch")->scheme, "orvaneauth");
  EXPECT_EQ(URLComponents::parse("https://user:pw@host:8080/p")->host, "host");
  // A link without a query has no list of items, as opposed to an empty one.
  EXPECT_FALSE(URLComponents::parse("orvane://settings")->queryItems);
  // An escape with wrong digits or cut short makes the whole link unreadable.
  EXPECT_EQ(URLComponents::parse("orvane://evict?path=%zz"), std::nullopt);
  EXPECT_EQ(URLComponents::parse("orvane://evict?path=%4"), std::nullopt);
  EXPECT_EQ(URLComponents::parse("bad\nlink"), std::nullopt);
}

TEST(HostMainTests, OpenedItemsAreTheURLAndFileArguments) {
  desktop::testing::TemporaryDirectory folder;
  const auto archive = folder.path() / "a b.orvanezip";
  // The stream is a temporary, closed at the end of this statement, so the file exists before
  // openedItems looks for it.
  std::ofstream(archive) << "x";
  const std::vector<std::string> arguments{"/usr/bin/orvane", "-ORVANE", "--environment=public",
                                           "orvaneauth://launch", archive.string(),
                                           (folder.path() / "missing.orvanezip").string(), ""};
  // The program's own path, both options, the missing file and the empty argument are dropped; the
  // order is kept.
  EXPECT_EQ(openedItems(arguments), (std::vector<std::string>{"orvaneauth://launch", desktop::fileURL(archive).absoluteString()}));
}

}  // namespace
}  // namespace orvane
