// Choosing the service environment from its settings, and the helpers.
#include <gtest/gtest.h>

#include "Common/Helpers.h"
#include "Common/OrvaneBackend.h"
#include "Common/OrvaneBackendError.h"
#include "Platform/Foundation/URL.h"
#include "TestSupport.h"

namespace orvane {
namespace {

using testing::ScopedEnvironment;
using testing::TemporaryDirectory;

// Gives each test its own folder and settings file, with ORVANE_BACKENDS_FILE pointing at it.
// Staging has no clientSecret, which the missing-settings test relies on. Tests call write()
// between lookups and expect the next lookup to see the new text.
class Backends : public ::testing::Test {
 protected:
  // file_ is built from dir_.path(), which works because dir_ is declared first and members are
  // constructed in declaration order. Swapping the two declarations would use the folder before it
  // exists.
  Backends() : file_("ORVANE_BACKENDS_FILE", (dir_.path() / "backends.json").string()) {
    testing::writeFile(dir_.path() / "backends.json", R"({
      "local": {"domain": "127.0.0.1:8080", "clientID": "local-id", "clientSecret": "local-secret"},
      "staging": {"domain": "staging.example.test", "clientID": "staging-id"},
      "production": {"domain": "example.test", "clientID": "p-id", "clientSecret": "p-secret"}})");
  }
  void write(const std::string& text) { testing::writeFile(dir_.path() / "backends.json", text); }

  TemporaryDirectory dir_;
  ScopedEnvironment file_;
};

// Returns the kind of the error f throws. When f returns normally, the recorded failure is what
// counts: the kind returned afterwards could otherwise satisfy a test that expects
// noMatchingBackend. Other exception types are not caught here.
OrvaneBackendError::Kind kindOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const OrvaneBackendError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no OrvaneBackendError";
  return OrvaneBackendError::Kind::noMatchingBackend;
}

// Raw values number the environments local 0, staging 1, production 2. Hosts must match as
// written, port included, so different case, a trailing dot or a left-out port finds no backend.
TEST_F(Backends, LookupByExactHostInOrder) {
  struct Case {
    const char* host;
    std::optional<int> rawValue;
  } cases[] = {
      {"127.0.0.1:8080", 0}, {"staging.example.test", 1}, {"example.test", 2},
      {"EXAMPLE.TEST", std::nullopt}, {"example.test.", std::nullopt}, {"127.0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.rawValue) {
      EXPECT_EQ(OrvaneBackend::forDomain(c.host).rawValue(), *c.rawValue) << c.host;
    } else {
      EXPECT_EQ(kindOf([&] { OrvaneBackend::forDomain(c.host); }), OrvaneBackendError::Kind::noMatchingBackend)
          << c.host;
    }
  }
  // Two environments with one host: the earlier one wins.
  write(R"({"local": {"domain": "same"}, "staging": {"domain": "same"}, "production": {"domain": "same"}})");
  EXPECT_EQ(OrvaneBackend::forDomain("same").environment(), OrvaneBackend::Environment::local);
}

TEST_F(Backends, AddressesAndTransport) {
  const auto local = OrvaneBackend::forDomain("127.0.0.1:8080");
  EXPECT_EQ(local.scheme(), "http");
  EXPECT_EQ(local.pageURL("/users/sign_in"), "http://127.0.0.1:8080/users/sign_in");
  const auto production = OrvaneBackend::named(OrvaneBackend::Environment::production);
  EXPECT_EQ(production.scheme(), "https");
  // A path without a leading slash gets one, while "/users/sign_in" above does not get a second.
  EXPECT_EQ(production.pageURL("f/12"), "https://example.test/f/12");
  EXPECT_EQ(production.sharedLinkURL("AbC"), "https://example.test/s/AbC");
  EXPECT_EQ(production.clientID(), "p-id");
  // A local backend on a remote host gets TLS all the same.
  write(R"({"local": {"domain": "dev.example.test:8080"}})");
  EXPECT_EQ(OrvaneBackend::named(OrvaneBackend::Environment::local).scheme(), "https");

  // Loopback covers the whole 127.x.x.x range, localhost and [::1], each with an optional port.
  // The false rows are near misses: a host name that merely begins like a loopback address, a
  // colon with no port after it, and 256, which is too large for an address part.
  struct Case {
    const char* domain;
    bool loopback;
  } cases[] = {{"127.0.0.1:8080", true}, {"127.1.2.3", true},      {"localhost:9", true},
               {"[::1]:8080", true},     {"128.0.0.1", false},     {"127.0.0.1.example.test", false},
               {"127.0.0.1:", false},    {"localhost.evil", false}, {"[::2]", false},
               {"127.0.0.256", false}};
  for (const auto& c : cases) EXPECT_EQ(isLoopbackDomain(c.domain), c.loopback) << c.domain;
}

TEST_F(Backends, MissingSettingsAreErrorsNamingThem) {
  // Loading staging succeeds although its secret is absent; the error comes only when
  // clientSecret() asks for it. A missing domain, tested further down, already fails in named().
  const auto staging = OrvaneBackend::named(OrvaneBackend::Environment::staging);
  try {
    staging.clientSecret();
    FAIL();
  } catch (const OrvaneBackendError& e) {
    EXPECT_EQ(e.kind(), OrvaneBackendError::Kind::settingMissing);
    EXPECT_NE(e.localizedDescription().find("staging.clientSecret"), std::string::npos);
  }
  write(R"({"local": {"clientID": "x"}})");
  EXPECT_EQ(kindOf([] { OrvaneBackend::named(OrvaneBackend::Environment::local); }),
            OrvaneBackendError::Kind::settingMissing);
  // A malformed file and a missing file give the same kind, distinct from settingMissing, which
  // means the file was read but lacks an entry.
  write("{not json");
  EXPECT_EQ(kindOf([] { OrvaneBackend::forDomain("example.test"); }), OrvaneBackendError::Kind::settingsUnreadable);
  std::filesystem::remove(dir_.path() / "backends.json");
  EXPECT_EQ(kindOf([] { OrvaneBackend::forDomain("example.test"); }), OrvaneBackendError::Kind::settingsUnreadable);
}

TEST_F(Backends, SettingsFileFollowsTheEnvironment) {
  EXPECT_EQ(OrvaneBackend::settingsFilePath(), (dir_.path() / "backends.json").string());
  ::unsetenv("ORVANE_BACKENDS_FILE");
  // With the override gone, the path is built from XDG_CONFIG_HOME. Only the path is compared, so
  // "/config" need not exist.
  ScopedEnvironment config("XDG_CONFIG_HOME", "/config");
  EXPECT_EQ(OrvaneBackend::settingsFilePath(), "/config/Orvane/backends.json");
}

TEST(Helpers, RangesAreHalfOpenContiguousAndExact) {
  using R = std::vector<std::pair<int64_t, int64_t>>;
  // Each pair runs from its start up to but not including its end, and the last end equals the
  // size: 11 in parts of 3 leaves a final range of 2. Sizes of zero or less give no ranges. The
  // INT64_MAX rows guard against overflow, since adding a whole part to the second start,
  // INT64_MAX - 1, would exceed the type.
  struct Case {
    int64_t size, part;
    R expected;
  } cases[] = {
      {0, 5, {}},
      {-1, 5, {}},
      {1, 5, {{0, 1}}},
      {5, 5, {{0, 5}}},
      {6, 5, {{0, 5}, {5, 6}}},
      {10, 5, {{0, 5}, {5, 10}}},
      {11, 3, {{0, 3}, {3, 6}, {6, 9}, {9, 11}}},
      {INT64_MAX, INT64_MAX, {{0, INT64_MAX}}},
      {INT64_MAX, INT64_MAX - 1, {{0, INT64_MAX - 1}, {INT64_MAX - 1, INT64_MAX}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(ranges(cases[i].size, cases[i].part), cases[i].expected) << "case " << i;
  // The size is exactly 10000 parts, so there must be no extra empty range at the end.
  const auto many = ranges(3145728000000, 314572800);
  EXPECT_EQ(many.size(), 10000u);
  EXPECT_EQ(many.back().second, 3145728000000);
  EXPECT_THROW(ranges(10, 0), std::invalid_argument);
}

TEST(Helpers, LoggableStringDropsUserInfoQueryAndFragment) {
  // User info ends at the last "@" of the host part, so "a@b@host" leaves "host". Rows with an
  // address inside the query check that its "://" and "@" are not mistaken for those of the outer
  // string; local paths lose their query too.
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@host:9/a/b?X-Signature=abc#frag", "https://host:9/a/b"},
      {"https://host/part?sig=1", "https://host/part"},
      {"https://host#only", "https://host"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://a@b@host/p", "https://host/p"},
      {"/local/path?x=1", "/local/path"},
      {"/local/path?next=https://h/x?sig=1", "/local/path"},
      {"https://host/a?next=https://u:p@h/b#f", "https://host/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(loggableString(in), out) << in;
  EXPECT_EQ(loggableString(foundation::URL("https://u:p@h.test/a?q=1")), "https://h.test/a");
}

// An empty file gives 0, which differs from none. The EXPECT_FALSE checks test whether a value is
// present, not whether it is zero.
TEST(Helpers, FileSizeOfFilesOnly) {
  TemporaryDirectory dir;
  testing::writeFile(dir.path() / "f", "12345");
  EXPECT_EQ(fileSize(dir.path() / "f"), 5);
  testing::writeFile(dir.path() / "empty", "");
  EXPECT_EQ(fileSize(dir.path() / "empty"), 0);
  EXPECT_FALSE(fileSize(dir.path() / "missing"));
  EXPECT_FALSE(fileSize(dir.path()));
}

}  // namespace
}  // namespace orvane

#include "Common/EntryError.h"
#include "Common/VolumeFolderLookup.h"

namespace orvane {
namespace {

// A manager with the file-provider layer's shape, over a fixed tree.
struct FakeIdentifier {
  explicit FakeIdentifier(std::string raw) : raw_(std::move(raw)) {}
  const std::string& rawValue() const { return raw_; }
  std::string raw_;
};

// Every known item resolves to a path, but only the two folders directly below the root resolve
// back to an identifier. A lookup that asked about a deeper folder, such as
// "/dom/root/Sales/Docs", would get an exception and fail the test.
struct FakeManager {
  std::filesystem::path getUserVisibleURL(const FakeIdentifier& id) const {
    static const std::map<std::string, std::string> locations{
        {systemRootContainerIdentifier, "/dom/root"}, {"v1", "/dom/root/Sales"}, {"f1", "/dom/root/Sales/Docs"},
        {"x1", "/dom/root/Sales/Docs/a.txt"},       {"01", "/dom/root/My Folder"}, {"m1", "/dom/root/My Folder/b"},
        {"out", "/elsewhere/c"}};
    auto it = locations.find(id.rawValue());
    if (it == locations.end()) throw std::runtime_error("no such item");
    return it->second;
  }
  static std::pair<FakeIdentifier, std::string> getIdentifierForUserVisibleFile(const std::filesystem::path& p) {
    if (p == "/dom/root/Sales") return {FakeIdentifier("v1"), "dom"};
    if (p == "/dom/root/My Folder") return {FakeIdentifier("01"), "dom"};
    throw std::runtime_error("not a replicated file");
  }
};

TEST(VolumeFolders, TheFirstFolderBelowTheRootHoldsTheItem) {
  const FakeManager manager;
  // For "x1" the path is "/dom/root/Sales/Docs/a.txt"; its first folder below "/dom/root" is
  // Sales, which maps back to "v1". The "01" rows cover a folder name with a space and an
  // identifier whose leading zero must survive.
  const std::pair<const char*, const char*> cases[] = {
      {"x1", "v1"}, {"f1", "v1"}, {"v1", "v1"}, {"m1", "01"}, {"01", "01"}};
  for (const auto& [item, volume] : cases) EXPECT_EQ(folderIdentifierForOrvaneVolume(manager, item), volume) << item;
  // The root has no folder below itself to name, and "out" lies outside the root, so both are
  // EntryError.
  EXPECT_THROW(folderIdentifierForOrvaneVolume(manager, systemRootContainerIdentifier), EntryError);
  EXPECT_THROW(folderIdentifierForOrvaneVolume(manager, "out"), EntryError);
  EXPECT_THROW(folderIdentifierForOrvaneVolume(manager, "unknown"), std::runtime_error) << "manager errors pass through";
}

}  // namespace
}  // namespace orvane
