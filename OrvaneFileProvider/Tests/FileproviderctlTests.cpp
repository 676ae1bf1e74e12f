// fileproviderctl driven as a process, as scripts and the main job use it.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "Common/SharedContainerDefaults.h"
#include "IntegrationSupport.h"

namespace orvane {
namespace {

// "error: DOMAIN CODE: DESCRIPTION" and nothing else.
void expectErrorLine(const testing::ProcessResult& result, const std::string& domain, long code) {
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    std::smatch match;
    const std::regex line(R"(^error: (\S+) (-?\d+): (.+)\n$)");
    ASSERT_TRUE(std::regex_match(result.err, match, line)) << result.err;
    EXPECT_EQ(match[1], domain) << result.err;
    EXPECT_EQ(std::stol(match[2]), code) << result.err;
}

using FileproviderctlTest = testing::EmulatorTest;

TEST_F(FileproviderctlTest, LoginThenItemPrintsTheItemAsJSON) {
    const auto login = ctl({"--domain", host(), "login", "alice"}, "wonderland\n");
    ASSERT_EQ(login.status, 0) << login.err;
    EXPECT_EQ(nlohmann::json::parse(login.out)["login"], "alice");

    const auto root = ctl({"--domain", host(), "item", "@root"});
    ASSERT_EQ(root.status, 0) << root.err;
    const auto json = nlohmann::json::parse(root.out);
    std::set<std::string> fields;
    for (const auto& [field, value] : json.items()) fields.insert(field);
    EXPECT_EQ(fields, (std::set<std::string>{"identifier", "parentIdentifier", "filename", "contentType",
                                             "capabilities", "documentSize", "contentModificationDate",
                                             "contentVersion", "metadataVersion", "decorations", "userInfo"}));
    EXPECT_EQ(json["identifier"], "NSFileProviderRootContainerItemIdentifier");
    EXPECT_EQ(json["contentType"], "inode/directory");
    EXPECT_TRUE(json["capabilities"].is_number());
    EXPECT_TRUE(json["documentSize"].is_null());
    EXPECT_TRUE(json["contentModificationDate"].is_null());
    EXPECT_EQ(json["contentVersion"], "AAAAAAAAAAA=");  // eight zero bytes: no date
    EXPECT_EQ(json["decorations"], nlohmann::json::array());
    EXPECT_EQ(json["userInfo"], (nlohmann::json{{"linkable", false}}));

    const auto myFolder = ctl({"--domain", host(), "item", "01"});
    ASSERT_EQ(myFolder.status, 0) << myFolder.err;
    EXPECT_EQ(nlohmann::json::parse(myFolder.out)["identifier"], "01");
}

TEST_F(FileproviderctlTest, LookupsInProcessesOneAfterAnotherKeepTheSignInAlive) {
    ASSERT_EQ(ctl({"--domain", host(), "login", "alice"}, "wonderland\n").status, 0);
    // Each process refreshes the tokens at start, and the service replaces
    // them on refresh; the refresh is often still under way when the lookup
    // has answered and the process ends. Every next process must find the
    // tokens the service handed out last, not the ones it replaced.
    for (int round = 0; round < 12; ++round) {
        const auto lookup = ctl({"--domain", host(), "item", round % 2 ? "01" : "@root"});
        ASSERT_EQ(lookup.status, 0) << "lookup " << round << ": " << lookup.err;
    }
}

TEST_F(FileproviderctlTest, LoginLeavesWhatAFreshDomainNeeds) {
    // State an earlier domain left behind.
    auto& defaults = sharedContainerDefaults();
    defaults.setSyncAnchor(Date(std::chrono::seconds(1'700'000'000)));
    defaults.setVolumeCacheData(std::vector<std::uint8_t>{'[', ']'});

    ASSERT_EQ(ctl({"--domain", host(), "login", "alice"}, "wonderland\n").status, 0);
    EXPECT_EQ(defaults.domain(), host());
    EXPECT_EQ(defaults.account(), "alice");
    ASSERT_TRUE(defaults.currentUser());
    EXPECT_EQ(defaults.currentUser()->login, "alice");
    EXPECT_EQ(defaults.syncAnchor(), std::nullopt);
    EXPECT_EQ(defaults.volumeCacheData(), std::nullopt);
}

TEST_F(FileproviderctlTest, FailuresAreOneErrorLine) {
    // Before anyone signed in, the extension refuses service.
    expectErrorLine(ctl({"--domain", host(), "item", "@root"}), "NSFileProviderErrorDomain", -1000);
    // A wrong password is the service's refusal, as Common reports it.
    const auto refused = ctl({"--domain", host(), "login", "alice"}, "not-the-password\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("error: orvane.OrvaneError ", 0), 0u) << refused.err;

    ASSERT_EQ(ctl({"--domain", host(), "login", "alice"}, "wonderland\n").status, 0);
    expectErrorLine(ctl({"--domain", host(), "item", "no-such-item"}), "NSFileProviderErrorDomain", -1005);
    expectErrorLine(ctl({"--domain", host(), "item", "@trash"}), "NSFileProviderErrorDomain", -1005);
    expectErrorLine(ctl({"--domain", host(), "--extension", "/nonexistent/plugin.so", "item", "@root"}),
                    "NSFileProviderErrorDomain", -2001);
}

TEST_F(FileproviderctlTest, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"item", "@root"},                    // no --domain
        {"--domain"},                         // no value
        {"--domain", host()},                 // no command
        {"--domain", host(), "item"},         // no identifier
        {"--domain", host(), "item", "a", "b"},
        {"--domain", host(), "frobnicate"},
        {"--colour", "--domain", host(), "item", "@root"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        expectErrorLine(ctl(arguments), "NSPOSIXErrorDomain", 22);
    }
    // login without a password on standard input
    expectErrorLine(ctl({"--domain", host(), "login", "alice"}), "NSPOSIXErrorDomain", 22);
}

}  // namespace
}  // namespace orvane
