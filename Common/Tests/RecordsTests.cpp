// Decoding of the service's records from their wire JSON, and the entries
// they turn into.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Common/Records/Records.h"
#include "Common/WebService/WebService.h"

namespace orvane {
namespace {

using nlohmann::json;

// Decodes the service's records from literal JSON, encodes them again, and turns them into the
// entries the rest of the program works with. Records come out of nlohmann's get, entries out of
// the records' entry methods, and EntrySnapshot carries an entry through JSON and back. The date
// tests at the end cover the text form and the conversion to seconds that the records' time fields
// depend on. The helper here dereferences the parsed date unchecked, so it is meant for literals
// known to be valid.
Date at(const char* iso) { return *dateFromISO8601(iso); }

TEST(Records, DecodeEveryRecordFromItsWireForm) {
  const auto item = json::parse(R"({"id":"42","parentId":"7","name":"a.txt","isFolder":false,
      "size":12,"modifiedAt":"2023-11-14T22:13:20.000Z","volumeRole":"editor"})").get<VQMItem>();
  EXPECT_EQ(item.identifier, "42");
  EXPECT_EQ(item.parentIdentifier, "7");
  EXPECT_EQ(item.size, 12);
  EXPECT_EQ(item.modificationDate, at("2023-11-14T22:13:20Z"));
  EXPECT_EQ(item.volumeRole, VolumeRole::editor);
  // The key is absent from the JSON above, and absence reads as 0 instead of failing the decode.
  EXPECT_EQ(item.isMyFolder, 0);

  const auto page = json::parse(R"({"totalCount":3,"items":[{"id":"1","name":"d","isFolder":true},
      {"id":"2","name":"f","isFolder":false,"size":0}]})").get<LSResult>();
  EXPECT_EQ(page.totalCount, 3u);
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_TRUE(page.items[0].isFolder);
  // A size of 0 is a real value and has to stay distinct from an absent size.
  EXPECT_EQ(page.items[1].size, 0);

  const auto volumes = json::parse(R"([{"id":"v1","name":"Sales","role":"owner"},{"id":"v2","name":"X"}])")
                           .get<std::vector<VQMVolume>>();
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].role, VolumeRole::owner);
  // The second volume has no role key, which gives an empty optional and not some default role.
  EXPECT_FALSE(volumes[1].role);

  const auto hits =
      json::parse(R"({"totalCount":9,"items":[{"id":"5","name":"x","isFolder":false}]})").get<SearchResult>();
  EXPECT_EQ(hits.totalCount, 9);
  EXPECT_EQ(hits.items.at(0).identifier, "5");

  EXPECT_FALSE(json::parse("{}").get<DownloadURL>().url);
  EXPECT_EQ(json::parse(R"({"url":"https://h/x?sig=1"})").get<DownloadURL>().url, "https://h/x?sig=1");

  const auto events = json::parse(R"([{"kind":"copy","date":"2024-01-01T00:00:00.250Z","id":"e1",
      "toItem":{"inode":"9","path":"V/b"}},{"kind":"purge","date":"2024-01-01T00:00:01Z"}])")
                          .get<std::vector<VQMEvent>>();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, VQMEvent::Kind::copy);
  EXPECT_EQ(events[0].toItem->inode, "9");
  EXPECT_EQ(events[0].date, at("2024-01-01T00:00:00.250Z"));
  // "purge" is not a kind the decoder knows. It becomes unknown instead of throwing, so one
  // unfamiliar event does not cost the caller the whole array.
  EXPECT_EQ(events[1].kind, VQMEvent::Kind::unknown);

  EXPECT_EQ(json::parse(R"({"key":"up/1"})").get<MultiPartUpload>().key, "up/1");
  EXPECT_EQ(json::parse(R"({"url":"https://s/p","partNumber":3})").get<PresignedURL>().partNumber, 3u);

  const auto user = json::parse(R"({"id":"u","login":"alice","isVisitor":true})").get<VQMUser>();
  EXPECT_TRUE(user.isVisitor);
  EXPECT_EQ(user.login, "alice");

  const auto team = json::parse(R"({"id":"t","name":"T","storageType":"OBJECT STORAGE"})").get<VQMEnterprise>();
  EXPECT_EQ(team.storageType, "OBJECT STORAGE");

  const auto credential = json::parse(R"({"accessToken":"a","refreshToken":"r","tokenType":"Bearer",
      "expiration":"2030-01-01T00:00:00Z","login":"alice","email":"a@example.com"})").get<Credential>();
  EXPECT_EQ(credential.expiration, at("2030-01-01T00:00:00Z"));
  EXPECT_EQ(credential.email, "a@example.com");

  const auto error =
      json::parse(R"({"code":"duplicate","message":"m","info":{"name":"Docs","id":"12"}})").get<WebServiceError>();
  EXPECT_EQ(error.info->identifier, "12");

  // A default json value is null, so a call whose answer has no content can still be decoded.
  EXPECT_NO_THROW(json().get<EmptyResponse>());
}

TEST(Records, EveryRecordRoundTripsThroughItsJSON) {
  // The date has a fraction and the name a non-ASCII letter, two places where a trip through text
  // could lose something.
  VQMItem item{"42", "01", "Café.txt", false, false, 0, 5, at("2023-11-14T22:13:20.123Z"), VolumeRole::owner};
  EXPECT_EQ(json(item).get<VQMItem>(), item);
  VQMEvent event{VQMEvent::Kind::trash, at("2024-02-02T10:00:00.5Z"), "e", "i", "V/a", VQMEventItem{"x", "y"}};
  EXPECT_EQ(json(event).get<VQMEvent>(), event);
  Credential credential{"a", "r", "Bearer", at("2030-01-01T00:00:00Z"), "alice", std::nullopt, std::nullopt};
  EXPECT_EQ(json(credential).get<Credential>(), credential);
  // The keychain's form keeps the host that issued the credential; the
  // service's answer does not carry it.
  credential.host = "127.0.0.1:8080";
  EXPECT_FALSE(json(credential).contains("host"));
  // This type encodes the host that Credential leaves out of its JSON, and gives it back through
  // toCredential.
  OrvaneOAuthCredential stored(credential);
  EXPECT_EQ(json(stored).get<OrvaneOAuthCredential>(), stored);
  EXPECT_EQ(json(stored).value("host", ""), "127.0.0.1:8080");
  EXPECT_EQ(stored.toCredential(), credential);
  DeviceIdentifier device("digest", std::nullopt);
  EXPECT_EQ(json(device).get<DeviceIdentifier>(), device);
  // The exact dump shows that an absent member is left out and not written as null.
  EXPECT_EQ(json(device).dump(), R"({"digest":"digest"})");
  OrvaneDeviceRegistration registration{"d", std::nullopt, "h", "l"};
  EXPECT_EQ(json(registration).get<OrvaneDeviceRegistration>(), registration);
}

TEST(Records, MalformedRecordsAreDecodingErrors) {
  // One fault per row: no id, text where the size is a number, a date that does not parse, and
  // text where isMyFolder is a number. The date row is well-formed JSON, yet it must also surface
  // as json::exception, so a caller needs a single catch.
  const char* bad[] = {
      R"({"name":"no id","isFolder":false})",
      R"({"id":"1","name":"x","size":"twelve"})",
      R"({"id":"1","name":"x","modifiedAt":"yesterday"})",
      R"({"id":"1","name":"x","isMyFolder":"yes"})",
  };
  for (const char* text : bad) EXPECT_THROW(json::parse(text).get<VQMItem>(), json::exception) << text;
  // An event without any kind is an error, while one with an unfamiliar kind decodes as unknown.
  EXPECT_THROW(json::parse(R"({"date":"2024-01-01T00:00:00Z"})").get<VQMEvent>(), json::exception);
  EXPECT_THROW(json::parse(R"({"accessToken":"a"})").get<Credential>(), json::exception);
}

// An access token that is absent and one that is empty both count as no credential, even though
// the refresh token and expiration are there. Only the last step, with a non-empty access token,
// yields one.
TEST(Records, StoredCredentialWithoutTokensGivesNoCredential) {
  OrvaneOAuthCredential partial;
  partial.refreshToken = "r";
  partial.expiration = at("2030-01-01T00:00:00Z");
  EXPECT_FALSE(partial.toCredential());
  partial.accessToken = "";
  EXPECT_FALSE(partial.toCredential());
  partial.accessToken = "a";
  EXPECT_TRUE(partial.toCredential());
}

TEST(Entries, RootLevelEntriesHangBelowTheSystemRootAndTheOwnFolderIs01) {
  VQMItem mine{"01", "", "My Folder", true, false, 1, std::nullopt, std::nullopt, std::nullopt};
  auto own = mine.entry();
  EXPECT_EQ(own->kind(), EntryKind::folder);
  EXPECT_EQ(own->identifier(), myFolderIdentifier);
  EXPECT_EQ(own->parentIdentifier(), systemRootContainerIdentifier);
  // The item was built without a role; being the user's own folder is what makes it owner.
  EXPECT_EQ(own->volumeRole(), VolumeRole::owner);

  // A service that names its own folder differently still gives "01".
  mine.identifier = "internal-77";
  EXPECT_EQ(mine.entry()->identifier(), myFolderIdentifier);

  auto volume = VQMVolume{"v1", "Sales", VolumeRole::viewer, std::nullopt}.entry();
  EXPECT_EQ(volume->kind(), EntryKind::projectFolder);
  EXPECT_EQ(volume->parentIdentifier(), systemRootContainerIdentifier);
  EXPECT_EQ(volume->volumeRole(), VolumeRole::viewer);
  // Capabilities are a bit mask, so a viewer's right to delete shows up as a cleared bit.
  EXPECT_EQ(volume->capabilities() & Capability::deleting, 0u);

  // Differs from the own folder above in its two last flags, true and 0 in place of false and 1,
  // and that makes it a projectFolder.
  VQMItem volumeFolder{"v1", "", "Sales", true, true, 0, std::nullopt, std::nullopt, VolumeRole::editor};
  EXPECT_EQ(volumeFolder.entry()->kind(), EntryKind::projectFolder);
  EXPECT_EQ(volumeFolder.entry()->parentIdentifier(), systemRootContainerIdentifier);

  VQMItem child{"9", "01", "a.txt", false, false, 0, 3, std::nullopt, VolumeRole::owner};
  auto file = child.entry();
  EXPECT_EQ(file->kind(), EntryKind::file);
  EXPECT_EQ(file->parentIdentifier(), myFolderIdentifier);
  EXPECT_EQ(file->size(), 3);
  EXPECT_NE(file->capabilities() & Capability::deleting, 0u);

  // A listed item is given its parent and role by the caller, here the folder "01" that was listed
  // and the role that applies in it.
  auto listed = LSItem{"10", "sub", true, std::nullopt, std::nullopt}.entry("01", VolumeRole::owner);
  EXPECT_EQ(listed->parentIdentifier(), myFolderIdentifier);
  EXPECT_EQ(listed->volumeRole(), VolumeRole::owner);

  RootEntry root;
  EXPECT_EQ(root.identifier(), systemRootContainerIdentifier);
  EXPECT_TRUE(root.isFolder());
}

TEST(Entries, CapabilitiesFollowTheRole) {
  // Uploader is the uneven row: it may add but not delete. An unknown role and no role at all both
  // fall back to reading only, so an unfamiliar role never grants a change.
  struct Case {
    std::optional<VolumeRole> role;
    bool canRead, canAdd, canDelete;
  } cases[] = {
      {VolumeRole::owner, true, true, true},       {VolumeRole::manager, true, true, true},
      {VolumeRole::editor, true, true, true},      {VolumeRole::viewer, true, false, false},
      {VolumeRole::previewer, true, false, false}, {VolumeRole::uploader, true, true, false},
      {VolumeRole::unknown, true, false, false},   {std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    const auto caps = LSItem{"1", "f", false, 1, std::nullopt}.entry("p", c.role)->capabilities();
    // All rows share the same expectations, so the label is what tells which role failed.
    const auto label = c.role ? std::string(wireName(*c.role)) : std::string("none");
    EXPECT_EQ((caps & Capability::reading) != 0, c.canRead) << label;
    EXPECT_EQ((caps & Capability::writing) != 0, c.canAdd) << label;
    EXPECT_EQ((caps & Capability::deleting) != 0, c.canDelete) << label;
  }
  EXPECT_EQ(static_cast<int>(VolumeRole::owner), 1) << "owner is the second case";
}

TEST(Entries, SnapshotRoundTripsEveryKind) {
  // Every optional field is filled here, while the "bare" entry below leaves size, date and role
  // empty and has capabilities 0. Together they show that absent values stay absent through the
  // snapshot.
  EntryFields fields{"5", "4", "Ünïcode", 77, at("2023-11-14T22:13:20.001Z"), 127, VolumeRole::uploader};
  std::vector<std::shared_ptr<Entry>> entries{
      std::make_shared<RootEntry>(), std::make_shared<FolderEntry>(fields),
      std::make_shared<ProjectFolderEntry>(fields), std::make_shared<FileEntry>(fields),
      std::make_shared<FileEntry>(EntryFields{"6", "4", "bare", std::nullopt, std::nullopt, 0, std::nullopt})};
  for (const auto& entry : entries) {
    const json stored = EntrySnapshot(*entry);
    // The stored kind decides which class materialize creates, so the kind is compared first and
    // the JSON printed with it.
    const auto back = stored.get<EntrySnapshot>().materialize();
    EXPECT_EQ(back->kind(), entry->kind()) << stored.dump();
    EXPECT_EQ(back->identifier(), entry->identifier());
    EXPECT_EQ(back->parentIdentifier(), entry->parentIdentifier());
    EXPECT_EQ(back->filename(), entry->filename());
    EXPECT_EQ(back->size(), entry->size());
    EXPECT_EQ(back->modificationDate(), entry->modificationDate());
    EXPECT_EQ(back->capabilities(), entry->capabilities());
    EXPECT_EQ(back->volumeRole(), entry->volumeRole());
  }
  // Unlike an event, a snapshot with an unfamiliar kind is refused, since no entry class
  // corresponds to it.
  EXPECT_THROW(json::parse(R"({"kind":"symlink","identifier":"1","parentIdentifier":"0","filename":"x",
      "capabilities":1})").get<EntrySnapshot>(),
               json::exception);
}

TEST(Dates, ISO8601FormsAndTheirLimits) {
  EXPECT_EQ(ISO8601String(dateFromSecondsSince1970(1700000000.0)), "2023-11-14T22:13:20.000Z");
  // Before 1970 the whole seconds have to be rounded down: -0.5 is second -1 plus 500 ms, which
  // prints as 23:59:59.500. Cutting towards zero would leave a negative fraction.
  EXPECT_EQ(ISO8601String(dateFromSecondsSince1970(-0.5)), "1969-12-31T23:59:59.500Z");
  // Offsets are subtracted: 07:13:20+09:00 is 22:13:20Z on the day before, the same instant as the
  // first row. The rows without a value are refused, among them a time with no zone, month 13, a
  // dot with no digits and text after the Z.
  struct Case {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000.0},
      {"2023-11-14T22:13:20.5Z", 1700000000.5},
      {"2023-11-15T07:13:20+09:00", 1700000000.0},
      {"2023-11-14T22:13:20.123456789Z", 1700000000.123456789},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-13-14T22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto date = dateFromISO8601(c.text);
    // Stops on a mismatch, so the expected seconds are only dereferenced when both sides have a
    // value.
    ASSERT_EQ(date.has_value(), c.seconds.has_value()) << c.text;
    if (date) {
      // Doubles near 1.7e9 are about 2.4e-7 apart, so a nine-digit fraction cannot be held
      // exactly; 1e-6 allows for that.
      EXPECT_NEAR(secondsSince1970(*date), *c.seconds, 1e-6) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// A value such as .123 has no exact double and may be held slightly too low. The way back has to
// round to the nearest step, because cutting off would return a date one step earlier that no
// longer compares equal.
TEST(Dates, AMillisecondDateSurvivesATripThroughADouble) {
  for (const char* text : {"2023-11-14T22:13:20.123Z", "2024-02-29T23:59:59.999Z", "2030-06-01T00:00:00.001Z",
                           "2023-11-14T22:13:20.123456Z"}) {
    const auto date = *dateFromISO8601(text);
    EXPECT_EQ(dateFromSecondsSince1970(secondsSince1970(date)), date) << text;
  }
}

}  // namespace
}  // namespace orvane
