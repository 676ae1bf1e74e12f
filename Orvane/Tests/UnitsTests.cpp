// Launch modes, the link parts the host reads, and the program's opened items.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "Orvane/Sources/AppDelegate/LaunchMode.h"
#include "Orvane/Sources/AppDelegate/URLComponents.h"
#include "Orvane/Sources/HostMain.h"
#include "Platform/Desktop/InstanceChannel.h"
#include "Platform/Desktop/Workspace.h"
#include "TestSupport.h"

namespace orvane {
namespace {

// Names are matched exactly: "Normal" differs from the case name only in its capital letter and
// already gives no mode.
TEST(LaunchModeTests, RawValuesAreTheCaseNames) {
  // The modes are listed by hand, so a mode added to the enumeration goes through this round trip
  // only once it is added here too.
  for (auto mode : {LaunchMode::authenticator, LaunchMode::fromClassicOrvane, LaunchMode::normal,
                    LaunchMode::unarchiving, LaunchMode::undefined}) {
    EXPECT_EQ(launchModeFromRawValue(rawValue(mode)), mode);
  }
  EXPECT_EQ(rawValue(LaunchMode::fromClassicOrvane), "fromClassicOrvane");
  EXPECT_EQ(launchModeFromRawValue("Normal"), std::nullopt);
  EXPECT_EQ(launchModeFromRawValue(""), std::nullopt);
}

TEST(URLComponentsTests, SplitsLinksAndDocuments) {
  // The escapes are decoded after the query has been split, so %2F becomes a slash inside the
  // value. Of the two "path" items the first one answers.
  auto evict = URLComponents::parse("orvane://evict?path=Team%20A%2FDocs&path=second&flag");
  ASSERT_TRUE(evict);
  EXPECT_EQ(evict->scheme, "orvane");
  EXPECT_EQ(evict->host, "evict");
  EXPECT_EQ(evict->firstQueryItem("path")->value, "Team A/Docs");
  // An item without "=" is present but has no value, which differs from the next check, where
  // there is no item of that name at all.
  EXPECT_EQ(evict->firstQueryItem("flag")->value, std::nullopt);
  EXPECT_EQ(evict->firstQueryItem("none"), std::nullopt);

  auto file = URLComponents::parse("file:///home/a/My%20Photos.orvanezip");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, "/home/a/My Photos.orvanezip");
  EXPECT_EQ(file->lastPathComponent(), "My Photos.orvanezip");
  EXPECT_EQ(URLComponents::parse("ORVANEAUTH://launch")->scheme, "orvaneauth");
  EXPECT_EQ(URLComponents::parse("https://user:pw@host:8080/p")->host, "host");
  EXPECT_FALSE(URLComponents::parse("orvane://settings")->queryItems);
  // A malformed escape fails the whole parse instead of being kept as text: "zz" are no
  // hexadecimal digits, and "%4" lacks its second digit.
  EXPECT_EQ(URLComponents::parse("orvane://evict?path=%zz"), std::nullopt);
  EXPECT_EQ(URLComponents::parse("orvane://evict?path=%4"), std::nullopt);
  EXPECT_EQ(URLComponents::parse("bad\nlink"), std::nullopt);
}

TEST(HostMainTests, OpenedItemsAreTheURLAndFileArguments) {
  desktop::testing::TemporaryDirectory folder;
  const auto archive = folder.path() / "a b.orvanezip";
  std::ofstream(archive) << "x";
  // Two of these seven arguments come back. The archive counts because it was written to disk
  // above and is answered as a file URL, while the path of the file that was never created is
  // dropped.
  const std::vector<std::string> arguments{"/usr/bin/orvane", "-ORVANE", "--environment=public",
                                           "orvaneauth://launch", archive.string(),
                                           (folder.path() / "missing.orvanezip").string(), ""};
  EXPECT_EQ(openedItems(arguments), (std::vector<std::string>{"orvaneauth://launch", desktop::fileURL(archive).absoluteString()}));
}

TEST(HostMainTests, ArgumentsOfAnyLengthAreClassifiedWithoutCrashing) {
  // A link of 30,000 letters once overflowed the stack of a backtracking
  // regular expression, both when classified and when split.
  const std::string longLink = "orvane://x/" + std::string(30000, 'a');
  EXPECT_EQ(openedItems({"orvane", longLink}), std::vector<std::string>{longLink});
  const auto parts = URLComponents::parse(longLink + "?path=" + std::string(30000, 'b') + "#" + std::string(30000, 'c'));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->host, "x");
  // The slash in front of the 30,000 letters belongs to the path, hence 30,001.
  EXPECT_EQ(parts->path.size(), 30001u);
  EXPECT_EQ(parts->firstQueryItem("path")->value, std::string(30000, 'b'));

  // A link starts with a letter, followed by letters, digits, "+", "-" or "." up to the colon.
  // Nothing needs to follow the colon, as "a:" shows, but a line break further on still rules the
  // argument out.
  const std::pair<std::string, bool> cases[] = {
      {"a:", true},           {"z+9.-x:rest", true}, {"ORVANE://X", true},  {"9x:y", false},
      {"+x:y", false},        {":x", false},         {"no colon", false},   {"a b:c", false},
      {"orvane://a\nb", false}, {"x/y:z", false},
  };
  for (const auto& [argument, isLink] : cases) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(openedItems({"orvane", argument}).size(), isLink ? 1u : 0u);
  }

  // The split keeps its parts where a regular expression of the reference
  // grammar put them.
  const auto odd = URLComponents::parse("://x?#");
  // With nothing before the colon there is no scheme, so the text up to "?" is all path. A "?"
  // with nothing behind it gives an empty list of items, whereas a link without "?" has no list.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->scheme, std::nullopt);
  EXPECT_EQ(odd->path, "://x");
  ASSERT_TRUE(odd->queryItems);
  EXPECT_TRUE(odd->queryItems->empty());
  const auto bare = URLComponents::parse("orvane:evict?path=a");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, std::nullopt);
  EXPECT_EQ(bare->path, "evict");
  // The colons inside the brackets are part of the host; the one after them starts the port.
  EXPECT_EQ(URLComponents::parse("orvane://[::1]:8/p")->host, "[::1]");
  // The first "#" starts the fragment, so the "?" behind it opens no query.
  EXPECT_EQ(URLComponents::parse("a:#x?y")->queryItems, std::nullopt);
}

TEST(HostMainTests, ASecondStartHandsOverWhatFitsAndFailsForTheRest) {
  desktop::testing::TemporaryDirectory folder;
  ::chmod(folder.path().c_str(), 0700);
  const auto socket = folder.path() / "run" / "host.socket";
  std::vector<std::vector<std::string>> received;
  // The handler writes into `received` by reference, so that vector is declared before the channel
  // and outlives it.
  auto channel = desktop::InstanceChannel::claim(socket, [&](std::vector<std::string> items) {
    received.push_back(std::move(items));
  });
  ASSERT_NE(channel, nullptr);

  // The two lengths sit on either side of the limit: an item of exactly the maximum length passes,
  // one character more does not.
  const std::string longest(desktop::InstanceChannel::maximumItemLength, 'x');
  const std::string tooLong(desktop::InstanceChannel::maximumItemLength + 1, 'y');
  std::vector<std::string> many;
  for (int i = 0; i < 66; ++i) many.push_back("orvane://item/" + std::to_string(i));
  struct Case {
    std::string name;
    std::vector<std::string> items;
    int status;
    std::vector<std::string> handedOver;  // empty: nothing arrives
    std::string message;
  };
  // Status 1 does not mean that nothing arrived. Of 66 items the first 64 are delivered and 2 are
  // reported, and an oversized item is left out without stopping the one behind it.
  const std::vector<Case> cases = {
      {"within the limits", {"orvane://a", longest}, 0, {"orvane://a", longest}, ""},
      {"more than the channel takes", many, 1, std::vector<std::string>(many.begin(), many.begin() + 64),
       "2 of 66 links and documents were not handed over"},
      {"one item too long", {"orvane://a", tooLong, "orvane://b"}, 1, {"orvane://a", "orvane://b"},
       "1 of 3 links and documents were not handed over"},
      {"only an item too long", {tooLong}, 1, {}, "1 of 1 links and documents were not handed over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A batch left over from the previous case would end the wait below at once and be compared
    // with the wrong list.
    received.clear();
    std::ostringstream errors;
    EXPECT_EQ(handOverToRunningInstance(socket, c.items, errors), c.status);
    if (c.message.empty()) EXPECT_EQ(errors.str(), "");
    else EXPECT_NE(errors.str().find(c.message), std::string::npos) << errors.str();
    if (c.handedOver.empty()) {
      // Lets pending deliveries run first, so that the list is not found empty merely because
      // nothing had been processed yet.
      desktop::testing::spin();
      EXPECT_TRUE(received.empty());
    } else {
      ASSERT_TRUE(desktop::testing::runUntil([&] { return !received.empty(); }));
      EXPECT_EQ(received.front(), c.handedOver);
    }
  }

  // The instance went away before it took them.
  channel.reset();
  std::ostringstream errors;
  // The item is within the limits, so the status comes from the missing instance and not from an
  // item left out.
  EXPECT_EQ(handOverToRunningInstance(socket, {"orvane://a"}, errors), 1);
  EXPECT_NE(errors.str().find("cannot hand over to the running instance"), std::string::npos) << errors.str();
}

}  // namespace
}  // namespace orvane
