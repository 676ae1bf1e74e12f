// The extension served by the file-provider system service
// (orvane-fileproviderd), which fileproviderctl starts on demand, against the
// emulator.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "IntegrationSupport.h"
#include "Platform/FileProvider/System/FileProviderService.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Fixture for two ways of reaching the service. Tests that call `ctl` or `run` talk to the daemon
// in its own process and see only its exit status and output; tests that call
// `startServiceWithDomain` hold the service object in this process and must call `stop` on it
// themselves, since `TearDown` only ends the daemon.
class ServiceIntegrationTest : public testing::EmulatorTest {
protected:
    void TearDown() override {
        // The service outlives the tools that started it: stop it before the
        // private folders go.
        int pid = 0;
        // A lock file that is missing or holds no number leaves pid at 0. The check for a positive
        // pid matters, because kill with 0 would send SIGTERM to the test's own process group.
        std::ifstream(environment_->root() / "runtime" / "Orvane" / "fileproviderd.lock") >> pid;
        if (pid > 0 && ::kill(pid, SIGTERM) == 0) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            // Signal 0 delivers nothing and only asks whether the process still exists, so the
            // loop ends as soon as the daemon is gone, or after 60 seconds if it never goes.
            while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(20ms);
            }
        }
    }

    // An in-process service with the real extension and the emulator's
    // host added as its domain, started.
    std::shared_ptr<fileprovider::FileProviderService> startServiceWithDomain(
        std::optional<std::chrono::milliseconds> firstRetryDelay = std::nullopt) const {
        fileprovider::FileProviderService::Options options;
        options.defaultExtension = EXTENSION_PLUGIN_PATH;
        options.callTimeout = 60s;
        // Without an argument the delay built into Options stays. The tests that push local
        // changes pass 200 ms, so that a retry does not hold them up.
        if (firstRetryDelay) options.firstRetryDelay = *firstRetryDelay;
        auto service = fileprovider::FileProviderService::make(options);
        service->start();
        service->addDomain(fileprovider::Domain(host(), "Orvane"), "");
        return service;
    }

    // Runs a command that must succeed and gives the first line of its output as JSON. A wrong
    // status is recorded but does not end the test; no output gives null, and a malformed line
    // gives a discarded value instead of an exception.
    Json run(const std::vector<std::string>& arguments) const {
        const auto result = ctl(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out.empty() ? Json() : Json::parse(result.out.substr(0, result.out.find('\n')), nullptr, false);
    }
    // The web API requests the emulator received since the last call.
    Json takeRequests() const {
        // Reading is followed by clearing, so each call starts a new period. The test's own admin
        // calls, under /_emulator/, are filtered out below; otherwise a check for no requests
        // could fail because of the test itself.
        auto [status, body] = emulator_->admin("GET", "/requests");
        emulator_->admin("DELETE", "/requests");
        Json requests = Json::array();
        for (const auto& request : Json::parse(body, nullptr, false)) {
            if (!request.value("path", std::string()).starts_with("/_emulator/")) requests.push_back(request);
        }
        return requests;
    }
};

TEST_F(ServiceIntegrationTest, TheDomainLivesInTheServiceAndADisconnectedOneCallsNothing) {
    signIn();
    const auto added = run({"domain", "add", host(), "--name", "Orvane"});
    EXPECT_EQ(added["identifier"], host());
    EXPECT_EQ(added["displayName"], "Orvane");
    const auto folder = environment_->root() / "data" / "Orvane" / "FileProvider" / host();
    EXPECT_EQ(added["userVisibleRoot"], (folder / "Files").string());
    // The extension started inside the service, with the service as its
    // system: its temporary folder is the domain's.
    EXPECT_TRUE(std::filesystem::is_directory(folder / "Temporary"));
    EXPECT_EQ(run({"visible-url", host(), "@root"})["path"], (folder / "Files").string());

    // The working set: the root's items, then what changed on the service.
    auto table = [&] {
        // The items command prints one JSON object per line. They are keyed by identifier, so a
        // second line for the same item would replace the first.
        std::map<std::string, Json> items;
        const auto result = ctl({"items", host()});
        EXPECT_EQ(result.status, 0) << result.err;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            const auto item = Json::parse(line);
            items[item["identifier"]] = item;
        }
        return items;
    };
    run({"signal", host()});
    auto items = table();
    ASSERT_TRUE(items.count("01"));
    EXPECT_EQ(items["01"]["parentIdentifier"], "NSFileProviderRootContainerItemIdentifier");
    const auto [status, body] = emulator_->admin(
        "POST", "/items/files", R"({"parentId": "01", "name": "arrived.txt", "content": "hello"})");
    ASSERT_EQ(status, 200) << body;
    const std::string arrived = Json::parse(body).value("id", "");
    // The file was made behind the extension's back, through the emulator, so it enters the table
    // only with another pass. The command reports how its pass ended, which is why the table can
    // be read right after it.
    run({"signal", host()});
    items = table();
    ASSERT_TRUE(items.count(arrived)) << body;
    EXPECT_EQ(items[arrived]["filename"], "arrived.txt");
    EXPECT_EQ(items[arrived]["parentIdentifier"], "01");
    EXPECT_EQ(items[arrived]["downloaded"], false);

    run({"domain", "disconnect", host(), "--reason", "Disconnected", "--temporary"});
    // The result is dropped on purpose: this empties the log of what came before the disconnect,
    // so that the check below sees only what the next two commands cause.
    takeRequests();
    // The two commands differ on a disconnected domain: a signal still exits with 0, while a
    // reimport exits with 1. Neither may lead to a request.
    run({"signal", host()});
    EXPECT_EQ(ctl({"reimport", host()}).status, 1);
    EXPECT_EQ(takeRequests(), Json::array());

    // Reconnected, the extension is created again and reaches the service.
    EXPECT_EQ(run({"domain", "reconnect", host()})["disconnected"], false);
    // Reconnecting returns before any request is certain to have arrived, so the log is polled.
    // The limit turns a silent extension into a failed expectation instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    Json requests = Json::array();
    while (requests.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        requests = takeRequests();
    }
    EXPECT_FALSE(requests.empty());

    EXPECT_EQ(run({"domain", "remove", host()})["preserved"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(ctl({"domain", "list"}).out.empty());
}

TEST_F(ServiceIntegrationTest, ASignalFailsWhenItsPassFailsNotSignedInOrWithTheServiceDown) {
    // Not signed in: the pass cannot read the working set.
    run({"domain", "add", host()});
    // `ctl` is called directly because `run` would record the expected status 1 as a failure. The
    // message belongs on the error output, with nothing on the standard one.
    const auto signedOut = ctl({"signal", host()});
    EXPECT_EQ(signedOut.status, 1) << signedOut.out;
    EXPECT_EQ(signedOut.out, "");
    EXPECT_NE(signedOut.err.find("The pass the signal asked for failed"), std::string::npos) << signedOut.err;
    run({"domain", "remove", host()});

    signIn();
    run({"domain", "add", host()});
    EXPECT_EQ(run({"signal", host()})["signalled"], "NSFileProviderWorkingSetContainerItemIdentifier");
    // The service goes away: the pass cannot reach it.
    const std::string domain = host();
    // The host was copied just above because it belongs to the emulator, which no longer exists
    // after this line.
    emulator_.reset();
    const auto down = ctl({"signal", domain});
    EXPECT_EQ(down.status, 1) << down.out;
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix: the error's domain and code must come first, and details may follow.
    EXPECT_EQ(down.err.rfind("error: NSFileProviderErrorDomain -1004: The pass the signal asked for failed", 0), 0u)
        << down.err;
}

TEST_F(ServiceIntegrationTest, NewContentsOfAnItemReachTheServiceThroughTheExtension) {
    signIn();
    std::string readme;
    {
        const auto [status, body] = emulator_->admin("GET", "/items");
        for (const auto& item : Json::parse(body)) {
            if (item.value("name", "") == "README.txt") readme = item.at("id").get<std::string>();
        }
    }
    ASSERT_FALSE(readme.empty());

    auto service = startServiceWithDomain(200ms);
    const fileprovider::Domain domain(host(), "Orvane");
    // Imported on request: the table knows the item from its lookup.
    service->reimportItems(domain, fileprovider::ItemIdentifier(readme));
    const auto before = service->item(host(), fileprovider::ItemIdentifier(readme));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->filename, "README.txt");

    const auto file = environment_->root() / "edited.txt";
    std::ofstream(file) << "new text from this machine";
    service->keepLocalChange(host(), fileprovider::ItemIdentifier(readme), file);
    // The edit is sent in the background. Without this wait the item could still be dirty, and the
    // emulator could still hold the old text, when the checks below run.
    service->waitForChangesOnItemsBelowItem(domain, fileprovider::ItemIdentifier::rootContainer());
    const auto after = service->item(host(), fileprovider::ItemIdentifier(readme));
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->dirty);
    EXPECT_TRUE(after->downloaded);
    EXPECT_NE(after->contentVersion, before->contentVersion);
    // The bytes are read from the emulator and not from the service, so a change that was only
    // marked as sent would not pass.
    const auto [status, contents] = emulator_->admin("GET", "/items/" + readme + "/content");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(contents, "new text from this machine");
    service->stop();
}

TEST_F(ServiceIntegrationTest, AFullFeedIsListedAgainAndTheChangesAfterItShow) {
    signIn();
    auto service = startServiceWithDomain();
    const fileprovider::Domain domain(host(), "Orvane");
    // Makes the asynchronous signal blocking: the callback fulfils the promise and the wait
    // returns. The promise lives on this stack frame, so the lambda must not return before the
    // callback has run. The pass's error is ignored, and a failed pass shows only in the item
    // checks that follow.
    const auto pass = [&] {
        std::promise<void> finished;
        service->signal(host(), fileprovider::ItemIdentifier::workingSet(), [&](std::exception_ptr) { finished.set_value(); });
        finished.get_future().wait();
    };
    pass();
    ASSERT_TRUE(service->item(host(), fileprovider::ItemIdentifier("01")));

    // As many events as the feed answers at most, all recent: the feed is
    // full, so the working set is listed again; then a file arrives.
    Json burst = Json::array();
    for (int i = 0; i < 1000; ++i) burst.push_back({{"kind", "modify"}});
    ASSERT_EQ(emulator_->admin("POST", "/events", burst.dump()).first, 201);
    const auto [status, body] =
        emulator_->admin("POST", "/items/files", R"({"parentId": "01", "name": "after.txt", "content": "x"})");
    ASSERT_EQ(status, 200) << body;
    const std::string after = Json::parse(body).value("id", "");
    pass();
    const auto item = service->item(host(), fileprovider::ItemIdentifier(after));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->filename, "after.txt");

    // Later changes show too: the anchor has moved past the burst.
    ASSERT_EQ(emulator_->admin("POST", "/items/" + after + "/rename", R"({"name": "renamed.txt"})").first, 200);
    pass();
    EXPECT_EQ(service->item(host(), fileprovider::ItemIdentifier(after))->filename, "renamed.txt");
    service->stop();
}

TEST_F(ServiceIntegrationTest, ItemsMadeMovedAndDeletedLocallyReachTheServiceThroughTheExtension) {
    signIn();
    const std::string todo = identifierOf("todo.txt");
    const std::string drafts = identifierOf("Drafts");
    auto service = startServiceWithDomain(200ms);
    const fileprovider::Domain domain(host(), "Orvane");
    service->reimportItems(domain, fileprovider::ItemIdentifier(todo));
    // The parent is taken from the imported item, so the test does not depend on a fixed folder
    // identifier.
    const auto myFolder = service->item(host(), fileprovider::ItemIdentifier(todo))->parent;
    service->children(host(), fileprovider::ItemIdentifier(myFolder));

    using fileprovider::ItemIdentifier;
    const auto folder = service->createLocalItem(host(), ItemIdentifier(myFolder), "Made here", true);
    // The parent here is the folder's provisional identifier, as the folder may not exist on the
    // service yet. The note can arrive in the right place only if the folder is made first and its
    // new identifier is used for the note.
    const auto notes = service->createLocalItem(host(), ItemIdentifier(folder.identifier), "notes.txt", false);
    const auto file = environment_->root() / "notes.txt";
    std::ofstream(file) << "written here";
    service->keepLocalChange(host(), ItemIdentifier(notes.identifier), file);
    // A move and a rename at once: the extension moves, then renames when
    // the name is handed over again.
    service->moveLocalItem(host(), ItemIdentifier(todo), ItemIdentifier(folder.identifier), "todo later.txt");
    service->deleteLocalItem(host(), ItemIdentifier(drafts));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Settled means that none of the three items is dirty and the deleted one has left the table.
    // The provisional identifiers keep working for these lookups even after the service has
    // assigned its own.
    auto settled = [&] {
        for (const auto& id : {folder.identifier, notes.identifier, todo}) {
            if (service->item(host(), ItemIdentifier(id))->dirty) return false;
        }
        return !service->item(host(), ItemIdentifier(drafts));
    };
    while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    // The state is asked for once more, so a loop that ended at its deadline fails here, before
    // the checks on the items.
    ASSERT_TRUE(settled());

    const auto made = service->item(host(), ItemIdentifier(folder.identifier));
    EXPECT_FALSE(made->createdLocally);
    // Looking up the provisional identifier gives the entry under its new identifier, which is the
    // one the emulator knows and the checks below use.
    EXPECT_NE(made->identifier, folder.identifier);
    std::map<std::string, Json> live;
    for (const auto& item : Json::parse(emulator_->admin("GET", "/items").second)) live[item["id"]] = item;
    ASSERT_TRUE(live.count(made->identifier));
    EXPECT_EQ(live[made->identifier]["name"], "Made here");
    EXPECT_EQ(live[made->identifier]["parentId"], myFolder);
    const auto sent = service->item(host(), ItemIdentifier(notes.identifier));
    ASSERT_TRUE(live.count(sent->identifier));
    EXPECT_EQ(live[sent->identifier]["parentId"], made->identifier);
    EXPECT_EQ(emulator_->admin("GET", "/items/" + sent->identifier + "/content").second, "written here");
    // Unlike the two new items, this one already existed on the service, so it must keep its
    // identifier through the move and the rename.
    ASSERT_TRUE(live.count(todo));
    EXPECT_EQ(live[todo]["name"], "todo later.txt");
    EXPECT_EQ(live[todo]["parentId"], made->identifier);
    EXPECT_EQ(service->item(host(), ItemIdentifier(todo))->filename, "todo later.txt");
    EXPECT_FALSE(live.count(drafts));
    service->stop();
}

}  // namespace
}  // namespace orvane
