// The parts of Common only the host application uses: machine information,
// the plan policy, the bundle's version, the medium date text and the
// classic device secrets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "Common/Bundle.h"
#include "Common/Date.h"
#include "Common/EnterpriseFeaturePolicy.h"
#include "Common/Records/DeviceSecret.h"
#include "Common/SystemInfo.h"
#include "TestSupport.h"

namespace orvane {
namespace {

using testing::TemporaryDirectory;

TEST(SystemInfoTests, ModelAndVersionComeFromTheMachineFilesWithFallbacks) {
  TemporaryDirectory root;
  std::filesystem::create_directories(root.path() / "etc");
  std::filesystem::create_directories(root.path() / "sys/devices/virtual/dmi/id");
  SystemInfo::setSourceRootForTesting(root.path());

  // Neither file: the architecture and "unknown".
  EXPECT_FALSE(SystemInfo::hwModel().empty());
  // The version is predictable because a test root rules out the kernel release. The model falls
  // back to the real architecture, which differs between machines, so it is only checked for not
  // being empty.
  EXPECT_EQ(SystemInfo::version(), "unknown");

  // VERSION_ID is not on the first line and is quoted, so this covers both the scan and the
  // removal of quotes; the product name must lose its newline.
  testing::writeFile(root.path() / "etc/os-release", "NAME=\"Debian\"\nVERSION_ID=\"12\"\nID=debian\n");
  testing::writeFile(root.path() / "sys/devices/virtual/dmi/id/product_name", "ThinkPad X1 Carbon\n");
  EXPECT_EQ(SystemInfo::version(), "12");
  EXPECT_EQ(SystemInfo::hwModel(), "ThinkPad X1 Carbon");
  // The root is process-wide. Left in place, it would send later reads into a folder that is
  // removed with this test.
  SystemInfo::setSourceRootForTesting({});

  EXPECT_FALSE(SystemInfo::hostname().empty());
  EXPECT_FALSE(SystemInfo::username().empty());
}

TEST(SystemInfoTests, SerialNumberIsTheMachineIDHashedWithTheKeySetting) {
  TemporaryDirectory folder;
  const auto settings = folder.path() / "backends.json";
  testing::ScopedEnvironment file("ORVANE_BACKENDS_FILE", settings.string());
  // The entry is pasted into the JSON object as raw text, so it must be empty or begin with a
  // comma. Each call rewrites the file before asking again.
  const auto withKey = [&](const std::string& entry) {
    testing::writeFile(settings, "{\"production\": {\"domain\": \"example.test\"}" + entry + "}");
    return SystemInfo::serialNumber();
  };
  // No key in the settings, or one that is not 32 hex digits: no identifier.
  EXPECT_EQ(withKey(""), std::nullopt);
  // These are valid hex digits, but only 14 of them; the next row has a number where a string is
  // required.
  EXPECT_EQ(withKey(", \"machineIDKey\": \"6f7276616e652d\""), std::nullopt);
  EXPECT_EQ(withKey(", \"machineIDKey\": 12"), std::nullopt);

  auto serial = withKey(", \"machineIDKey\": \"6f7276616e652d6465766963652d6964\"");
  // With a well-formed key, none means systemd could not derive an identifier, so the test is
  // skipped instead of failing.
  if (!serial) GTEST_SKIP() << "this machine has no machine id";
  EXPECT_TRUE(std::regex_match(*serial, std::regex("[0-9a-f]{32}"))) << *serial;
  EXPECT_EQ(SystemInfo::serialNumber(), serial);
  // The first 32 characters are the raw machine id without its newline; the identifier must differ
  // from it.
  EXPECT_NE(testing::readFile("/etc/machine-id").substr(0, 32), *serial);
  // Another key gives another identifier.
  EXPECT_NE(withKey(", \"machineIDKey\": \"00112233445566778899aabbccddeeff\""), serial);
  EXPECT_FALSE(SystemInfoError().localizedDescription().empty());
}

TEST(EnterpriseFeaturePolicyTests, SyncFollowsThePlansFeatures) {
  struct Case {
    std::optional<std::vector<std::string>> features;
    bool useSync;
  };
  // A plan with no feature list may sync, while a list that is present must contain "sync" in
  // exactly that case. An absent list and an empty one therefore give opposite answers, and the
  // JSON round trip below must keep them apart.
  const Case cases[] = {
      {std::nullopt, true},
      {std::vector<std::string>{"sync"}, true},
      {std::vector<std::string>{"share", "sync"}, true},
      {std::vector<std::string>{"share"}, false},
      {std::vector<std::string>{}, false},
      {std::vector<std::string>{"Sync"}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    VQMEnterprise enterprise{"e1", "Team", "OBJECT STORAGE", cases[i].features};
    // The record travels as JSON; the features survive the trip.
    auto decoded = nlohmann::json(enterprise).get<VQMEnterprise>();
    EXPECT_EQ(decoded, enterprise) << "case " << i;
    // The visitor flag must make no difference to sync, so both values expect the same result.
    for (bool visitor : {false, true}) {
      VQMUser user{"u1", "alice", std::nullopt, std::nullopt, visitor};
      EXPECT_EQ(EnterpriseFeaturePolicy::evaluate(decoded, user).useSync, cases[i].useSync) << "case " << i;
    }
  }
  EXPECT_FALSE(nlohmann::json(VQMEnterprise{"e1", "Team", "OBJECT STORAGE", std::nullopt}).contains("features"));
}

TEST(BundleTests, VersionAndBuildComeFromTheBuild) {
  EXPECT_TRUE(std::regex_match(Bundle::version(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << Bundle::version();
  EXPECT_TRUE(std::regex_match(Bundle::build(), std::regex("[0-9]+"))) << Bundle::build();
  EXPECT_EQ(Bundle::infoValue("CFBundleShortVersionString"), Bundle::version());
  // A key without a value gives none, not an empty string.
  EXPECT_EQ(Bundle::infoValue("CFBundleName"), std::nullopt);
}

TEST(DateTests, MediumStringIsLocalTimeInOneFixedForm) {
  testing::ScopedEnvironment zone("TZ", "Asia/Tokyo");
  // The German locale shows that month names and the order of the parts do not follow the user's
  // language.
  testing::ScopedEnvironment locale("LC_ALL", "de_DE.UTF-8");
  // Needed because localtime_r is not required to notice a changed TZ by itself.
  tzset();
  const Date date = *dateFromISO8601("2023-11-14T22:13:20.000Z");  // 07:13:20 in Tokyo
  EXPECT_EQ(mediumString(date), "Nov 15, 2023 at 7:13:20 AM");
  // Tokyo is nine hours ahead of UTC, so 03:05:09 becomes 12:05:09 PM. In the next row 15:00
  // becomes midnight of the following day, where hour 0 prints as 12 AM.
  EXPECT_EQ(mediumString(*dateFromISO8601("2024-01-01T03:05:09Z")), "Jan 1, 2024 at 12:05:09 PM");
  EXPECT_EQ(mediumString(*dateFromISO8601("2024-01-01T15:00:00Z")), "Jan 2, 2024 at 12:00:00 AM");
}

// The absent second value must stay absent and not turn into an empty string.
TEST(DeviceSecretTests, BecomesARegistrationWithTheSameValues) {
  DeviceSecret secret{"digest-1", std::nullopt, "team.example.com", "alice"};
  EXPECT_EQ(registrationFrom(secret),
            (OrvaneDeviceRegistration{"digest-1", std::nullopt, "team.example.com", "alice"}));
}

}  // namespace
}  // namespace orvane
