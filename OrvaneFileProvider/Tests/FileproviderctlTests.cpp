// fileproviderctl driven as a process, as scripts and the main job use it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "Common/KeychainManager.h"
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
        {"--domain", host(), "changes", "--from"},
        {"--domain", host(), "changes", "--from", "not base64!"},
        {"--domain", host(), "changes", "--since", "x"},
        {"--domain", host(), "anchor", "--from", ""},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        expectErrorLine(ctl(arguments), "NSPOSIXErrorDomain", 22);
    }
    // login without a password on standard input
    expectErrorLine(ctl({"--domain", host(), "login", "alice"}), "NSPOSIXErrorDomain", 22);
}

// The item-change commands: one JSON object each, checked against the tree
// the emulator holds.
TEST_F(FileproviderctlTest, CreateModifyAndDeleteCommands) {
    signIn();
    auto run = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--domain", host()});
        const auto result = ctl(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.status == 0 ? nlohmann::json::parse(result.out) : nlohmann::json();
    };
    auto stored = [&](const std::string& id) {
        for (const auto& item : nlohmann::json::parse(emulator_->admin("GET", "/items").second)) {
            if (item["id"] == id) return item;
        }
        return nlohmann::json();
    };

    const auto created = run({"create-folder", "01", "Meetings"});
    ASSERT_TRUE(created.is_object());
    std::set<std::string> fields;
    for (const auto& [field, value] : created.items()) fields.insert(field);
    EXPECT_EQ(fields, (std::set<std::string>{"item", "pendingFields", "shouldFetchContent"}));
    EXPECT_EQ(created["item"]["filename"], "Meetings");
    EXPECT_EQ(created["item"]["parentIdentifier"], "01");
    EXPECT_EQ(created["pendingFields"], nlohmann::json::array());
    EXPECT_EQ(created["shouldFetchContent"], false);
    const std::string folder = created["item"]["identifier"];
    EXPECT_EQ(stored(folder)["name"], "Meetings");

    // A rename, then a move into the folder under a new name: the move is
    // applied and the name handed back as pending.
    std::string todo;
    for (const auto& item : nlohmann::json::parse(emulator_->admin("GET", "/items").second)) {
        if (item["name"] == "todo.txt") todo = item["id"];
    }
    auto changed = run({"modify", todo, "--name", "tasks.txt"});
    EXPECT_EQ(changed["item"]["filename"], "tasks.txt");
    changed = run({"modify", todo, "--parent", folder, "--name", "agenda.txt"});
    EXPECT_EQ(changed["item"]["parentIdentifier"], folder);
    EXPECT_EQ(changed["pendingFields"], nlohmann::json::array({"filename"}));
    EXPECT_EQ(stored(todo)["parentId"], folder);
    EXPECT_EQ(stored(todo)["name"], "tasks.txt");

    // A move into the trash that the extension does not make fails, and
    // says nothing of an item in the trash.
    const auto trashed = ctl({"--domain", host(), "modify", todo, "--parent", "@trash", "--name", "old.txt"});
    EXPECT_EQ(trashed.status, 1);
    EXPECT_EQ(trashed.out, "");
    EXPECT_NE(trashed.err.find("did not move " + todo + " to the trash: it is still in " + folder), std::string::npos)
        << trashed.err;
    EXPECT_EQ(stored(todo)["name"], "tasks.txt");
    EXPECT_EQ(stored(todo)["parentId"], folder);

    // A symbolic link is not uploaded: the answer is printed (no item), and
    // the command fails with the reason.
    const auto link = environment_->root() / "link";
    std::filesystem::create_symlink("/etc/hostname", link);
    const auto linked = ctl({"--domain", host(), "upload", folder, link.string(), "--name", "link"});
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(nlohmann::json::parse(linked.out)["item"], nullptr);
    EXPECT_EQ(linked.err, "error: NSPOSIXErrorDomain " + std::to_string(ENOTSUP) +
                              ": Nothing was created: symbolic links are not created on the service.\n");

    // A file's contents, uploaded, and new contents for it.
    const auto local = environment_->root() / "minutes.txt";
    std::ofstream(local) << "first draft\n";
    const auto uploaded = run({"upload", folder, local.string()});
    ASSERT_TRUE(uploaded["item"].is_object()) << uploaded.dump();
    EXPECT_EQ(uploaded["item"]["filename"], "minutes.txt");
    EXPECT_EQ(uploaded["item"]["parentIdentifier"], folder);
    const std::string minutes = uploaded["item"]["identifier"];
    std::ofstream(local) << "second draft, longer\n";
    changed = run({"modify", minutes, "--contents", local.string()});
    EXPECT_EQ(changed["item"]["documentSize"], 21);
    EXPECT_EQ(emulator_->admin("GET", "/items/" + minutes + "/content").second, "second draft, longer\n");
    // Once more, with the option for an item that may exist already: nothing is sent.
    const auto again = run({"upload", folder, local.string(), "--may-already-exist"});
    EXPECT_TRUE(again["item"].is_null());
    EXPECT_EQ(stored(minutes)["size"], 21);

    EXPECT_EQ(run({"delete", todo}), (nlohmann::json{{"deleted", todo}}));
    EXPECT_TRUE(stored(todo).is_null());

    // Failures: a deletion the role does not allow, a file that is not there.
    std::string welcome;
    for (const auto& item : nlohmann::json::parse(emulator_->admin("GET", "/items").second)) {
        if (item["name"] == "welcome.txt") welcome = item["id"];
    }
    expectErrorLine(ctl({"--domain", host(), "delete", welcome}), "NSFileProviderErrorDomain", -1006);
    expectErrorLine(ctl({"--domain", host(), "upload", folder, "/nonexistent/file"}), "NSPOSIXErrorDomain", ENOENT);
    expectErrorLine(ctl({"--domain", host(), "upload", folder, environment_->root().string()}), "NSPOSIXErrorDomain",
                    EISDIR);
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"create-folder", "01"},
             {"upload", "01"},
             {"upload", "01", link.string(), "--name"},
             {"upload", "01", link.string(), "--colour", "red"},
             {"upload", "01", link.string(), "--may-already-exist", "--may-already-exist"},
             {"modify", todo, "--name"},
             {"modify", todo, "extra"},
             {"delete"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        auto full = arguments;
        full.insert(full.begin(), {"--domain", host()});
        expectErrorLine(ctl(full), "NSPOSIXErrorDomain", 22);
    }
}

TEST_F(FileproviderctlTest, WhatCannotBeDoneOrAnsweredFailsWithTheReason) {
    signIn();
    // A volume this user may only read takes no new item: the answer (no
    // item) is printed, and the command fails.
    const std::string handbook = identifierOf("Handbook");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"create-folder", handbook, "New"}, {"upload", handbook, "/etc/hostname"}}) {
        SCOPED_TRACE(arguments[0]);
        auto full = arguments;
        full.insert(full.begin(), {"--domain", host()});
        const auto refused = ctl(full);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(nlohmann::json::parse(refused.out)["item"], nullptr);
        EXPECT_EQ(refused.err, "error: NSPOSIXErrorDomain " + std::to_string(EACCES) + ": Nothing was created: " +
                                   handbook + " does not allow adding items (a volume this user may only read).\n");
    }

    // Files whose size stat does not give are refused before anything is sent.
    const auto fifo = environment_->root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string file;
        std::string says;
    } unsized[] = {
        {"/proc/self/status", "has no size that stat gives"},
        {fifo.string(), "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
    };
    for (const auto& c : unsized) {
        SCOPED_TRACE(c.file);
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"upload", "01", c.file}, {"modify", identifierOf("todo.txt"), "--contents", c.file}}) {
            auto full = arguments;
            full.insert(full.begin(), {"--domain", host()});
            const auto refused = ctl(full);
            expectErrorLine(refused, "NSPOSIXErrorDomain", EINVAL);
            EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
        }
    }

    // An answer that cannot be written is an error, not an answer.
    const struct {
        const char* what;
        const char* redirection;
        int code;
    } outputs[] = {{"a full disk", ">/dev/full", ENOSPC}, {"a closed standard output", ">&-", EBADF}};
    for (const auto& c : outputs) {
        SCOPED_TRACE(c.what);
        const auto result = testing::runProcess({"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.redirection,
                                                 FILEPROVIDERCTL_PATH, "--domain", host(), "item", "@root"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("error: NSPOSIXErrorDomain " + std::to_string(c.code) +
                                       ": Cannot write the answer to standard output",
                                   0),
                  0u)
            << result.err;
    }
}

TEST_F(FileproviderctlTest, AFailedLoginLeavesTheEarlierSignInAsItWas) {
    signIn();
    auto& defaults = sharedContainerDefaults();
    const auto before = KeychainManager::shared().loadSecrets();
    ASSERT_TRUE(before && before->credential);
    struct Case {
        const char* name;
        nlohmann::json fault;
        const char* password;
    };
    const Case cases[] = {
        {"wrong password", nullptr, "not-the-password"},
        {"token request fails", {{"method", "POST"}, {"pathPrefix", "/api/v1/oauth/token"}, {"action", "status"},
                                 {"status", 500}}, "visiting"},
        {"user lookup fails", {{"pathPrefix", "/api/v1/me"}, {"action", "status"}, {"status", 500}, {"count", 10}},
         "visiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.fault.is_null()) emulator_->admin("POST", "/faults", c.fault.dump());
        EXPECT_EQ(ctl({"--domain", host(), "login", "victor"}, std::string(c.password) + "\n").status, 1);
        emulator_->admin("DELETE", "/faults");
        EXPECT_EQ(KeychainManager::shared().loadSecrets(), before);
        EXPECT_EQ(defaults.domain(), host());
        EXPECT_EQ(defaults.account(), "alice");
        ASSERT_TRUE(defaults.currentUser());
        EXPECT_EQ(defaults.currentUser()->login, "alice");
    }
    const auto lookup = ctl({"--domain", host(), "item", "01"});
    EXPECT_EQ(lookup.status, 0) << lookup.err;
}

TEST_F(FileproviderctlTest, LoginSignsInThroughEveryModeOfTheServiceAndNamesTheStateItStopsIn) {
    const auto tokenOf = [&](const std::string& login) {
        return nlohmann::json::parse(emulator_->admin("GET", "/users/" + login + "/onetime-token").second)
            .value("token", "");
    };
    struct Case {
        const char* name;
        nlohmann::json settings;          // alice's sign-in
        std::vector<std::string> options;  // after the account; "TOKEN" is the one valid now
        const char* state;                // "" for a sign-in
    };
    const Case cases[] = {
        {"team account missing", {{"teamAccount", "example-team"}}, {}, "needsTeamAccount"},
        {"another team account", {{"teamAccount", "example-team"}}, {"--team", "other"}, "needsTeamAccount"},
        {"token required", {{"twoFactor", "token"}}, {"--team", "example-team"}, "needsTwoFactor"},
        {"token wrong", {{"twoFactor", "token"}}, {"--team", "example-team", "--token", "1"}, "failed"},
        {"token given", {{"twoFactor", "token"}}, {"--token", "TOKEN", "--team", "example-team"}, ""},
        {"token issued", {{"twoFactor", "issued"}}, {"--team", "example-team"}, "needsTwoFactor"},
        {"issued token given", {{"twoFactor", "issued"}}, {"--team", "example-team", "--token", "TOKEN"}, ""},
        {"set-up required", {{"twoFactor", "setup"}}, {"--team", "example-team"}, "needsTwoFactorSetup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(emulator_->admin("POST", "/users/alice", c.settings.dump()).first, 200);
        std::vector<std::string> arguments = {"--domain", host(), "login", "alice"};
        for (const auto& option : c.options) arguments.push_back(option == "TOKEN" ? tokenOf("alice") : option);
        const auto result = ctl(arguments, "wonderland\n");
        if (*c.state) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(nlohmann::json::parse(result.out), (nlohmann::json{{"state", c.state}})) << result.out;
            EXPECT_EQ(result.err.rfind("error: orvane.OrvaneError ", 0), 0u) << result.err;
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(nlohmann::json::parse(result.out).value("login", ""), "alice") << result.out;
            // The host's storage step: the credential and the password.
            const auto secrets = KeychainManager::shared().loadSecrets();
            ASSERT_TRUE(secrets && secrets->credential);
            EXPECT_EQ(secrets->password, "wonderland");
            KeychainManager::shared().deleteSecrets();
        }
    }
    for (const auto& options : std::vector<std::vector<std::string>>{{"--team"}, {"--token"}, {"--colour", "x"}}) {
        std::vector<std::string> arguments = {"--domain", host(), "login", "alice"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        expectErrorLine(ctl(arguments, "wonderland\n"), "NSPOSIXErrorDomain", 22);
    }
}

TEST_F(FileproviderctlTest, ACredentialIsNeverSentToAnotherHost) {
    signIn();
    // A second service becomes the local backend: the domain names a known
    // host, but not the one that issued the credential.
    testing::Emulator other(DEMO_SEED_PATH);
    environment_->useEmulator(other, DEMO_SEED_PATH);
    expectErrorLine(ctl({"--domain", other.host(), "item", "01"}), "NSFileProviderErrorDomain", -1000);
    EXPECT_EQ(nlohmann::json::parse(other.admin("GET", "/requests").second), nlohmann::json::array());
}

TEST_F(FileproviderctlTest, AProcessEndingWaitsForTheRefreshItSent) {
    signIn();
    // The start-up refresh is answered well after the lookup, and later than
    // a fixed wait of ten seconds would allow.
    emulator_->admin("POST", "/faults",
                     nlohmann::json{{"method", "POST"}, {"pathPrefix", "/api/v1/oauth/token"}, {"action", "delay"},
                                    {"delayMs", 11000}}
                         .dump());
    const auto lookup = ctl({"--domain", host(), "item", "01"});
    ASSERT_EQ(lookup.status, 0) << lookup.err;
    // Once the service has answered that refresh (and replaced the tokens),
    // the next process must find the tokens it handed out.
    const auto served = [&] {
        int count = 0;
        for (const auto& request : nlohmann::json::parse(emulator_->admin("GET", "/requests").second)) {
            count += request.value("path", "") == "/api/v1/oauth/token";
        }
        return count;
    };
    for (int i = 0; i < 600 && served() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(served(), 2);
    const auto next = ctl({"--domain", host(), "item", "01"});
    EXPECT_EQ(next.status, 0) << next.err;
}

// The JSON objects of fileproviderctl's output, one a line.
std::vector<nlohmann::json> lines(const testing::ProcessResult& result) {
    std::vector<nlohmann::json> out;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

TEST_F(FileproviderctlTest, ChangesArriveCommandAfterCommand) {
    signIn();
    const auto none = ctl({"--domain", host(), "anchor"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(nlohmann::json::parse(none.out), (nlohmann::json{{"anchor", nullptr}, {"date", nullptr}}));

    // The first enumeration starts from the empty anchor; the extension
    // stores the anchor it hands out, and `anchor` shows it.
    const auto first = ctl({"--domain", host(), "changes"});
    ASSERT_EQ(first.status, 0) << first.err;
    const auto bootstrap = lines(first);
    ASSERT_EQ(bootstrap.size(), 1u) << first.out;
    EXPECT_EQ(bootstrap[0]["moreComing"], false);
    const auto shown = nlohmann::json::parse(ctl({"--domain", host(), "anchor"}).out);
    EXPECT_EQ(shown["anchor"], bootstrap[0]["anchor"]);
    EXPECT_EQ(shown["date"], bootstrap[0]["date"]);

    const auto admin = [&](const std::string& method, const std::string& path, const nlohmann::json& body) {
        return nlohmann::json::parse(emulator_->admin(method, path, body.dump()).second);
    };
    const std::string folder = admin("POST", "/items/folders", {{"parentId", "01"}, {"name", "Notes"}})["id"];
    const std::string file =
        admin("POST", "/items/files", {{"parentId", folder}, {"name", "n.txt"}, {"content", "note\n"}})["id"];
    const auto created = ctl({"--domain", host(), "changes"});
    ASSERT_EQ(created.status, 0) << created.err;
    const auto reported = lines(created);
    ASSERT_EQ(reported.size(), 3u) << created.out;
    std::set<std::string> updated;
    for (std::size_t i = 0; i < 2; ++i) updated.insert(reported[i].at("updated").at("identifier"));
    EXPECT_EQ(updated, (std::set<std::string>{folder, file}));
    EXPECT_EQ(reported[2]["moreComing"], false);
    EXPECT_NE(reported[2]["anchor"], bootstrap[0]["anchor"]);

    // A later process knows where the file is (the own folder from a
    // listing of the root, the rest from the changes): its trash is a
    // deletion.
    ASSERT_EQ(ctl({"--domain", host(), "list", "@root"}).status, 0);
    admin("POST", "/items/" + file + "/trash", nullptr);
    const auto trashed = lines(ctl({"--domain", host(), "changes"}));
    ASSERT_EQ(trashed.size(), 2u);
    EXPECT_EQ(trashed[0], (nlohmann::json{{"deleted", file}}));

    // From an anchor given: the same changes again.
    const nlohmann::json again = lines(ctl({"--domain", host(), "changes", "--from", bootstrap[0]["anchor"], "--container",
                                  "@working-set"}));
    EXPECT_EQ(again.size(), 2u) << again.dump();
    // An anchor of three bytes: the system would enumerate again.
    expectErrorLine(ctl({"--domain", host(), "changes", "--from", "AQID"}), "NSFileProviderErrorDomain", -1002);
}

}  // namespace
}  // namespace orvane
