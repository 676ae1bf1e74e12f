// The file-provider system service with a scripted extension: in this
// process (FileProviderService) and as orvane-fileproviderd reached through
// its socket by the manager and by fileproviderctl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/FileProvider/Framework/DomainStorage.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/Framework/Manager.h"
#include "Platform/FileProvider/Framework/ServiceConnection.h"
#include "Platform/FileProvider/System/FileProviderService.h"
#include "Platform/FileProvider/System/ServiceStore.h"
#include "Platform/Foundation/XPC/XPCConnection.h"
#include "TestSupport.h"

namespace fileprovider {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Text copies of the two container identifiers, because the scripts and the extension's log of
// calls carry identifiers as plain strings. kRoot has to come before item(), which uses it as the
// default parent.
const std::string kRoot(kRootContainerRawValue);
const std::string kWorkingSet(kWorkingSetRawValue);

// One item as the scripted extension reads it from its script. The defaults give a file in the
// root at version "1"; a test marks a changed item by another version, and adds further keys such
// as "capabilities" or "size" to the object returned.
Json item(const std::string& id, const std::string& name, const std::string& parent = kRoot, bool folder = false,
          const std::string& version = "1") {
    return {{"id", id}, {"parent", parent}, {"name", name}, {"folder", folder}, {"version", version}};
}

// Waits for a condition that another process or thread brings about.
template <typename F>
bool eventually(F condition, std::chrono::seconds limit = 60s) {
    // The steady clock does not jump when the system time is set, so the limit is a real duration.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the deadline is looked at, then again about every 20 ms. It
    // therefore runs at least once, and one that already holds returns true without a pause.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Runs a service against an extension that is steered through files: script() writes what the
// extension of a domain is to answer, calls() reads back what it was asked. Most tests use the
// service in this process, made by service() at its first use; others reach the daemon as a
// separate process, found through the runtime directory set here.
class ServiceTest : public ::testing::Test {
protected:
    // The directories and the environment must be in place before a service is made or a daemon
    // started, because a child process inherits the environment as it is at that moment. No
    // service is made here, so a test can still change the options or lay down files first.
    ServiceTest() {
        runtime_ = home_.root() / "runtime";
        scripts_ = home_.root() / "scripts";
        std::filesystem::create_directories(scripts_);
        ::mkdir(runtime_.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        ::setenv("ORVANE_SCRIPTED_EXTENSION_DIR", scripts_.c_str(), 1);
        ::setenv("ORVANE_FILEPROVIDERD", FILEPROVIDERD_PATH, 1);
    }
    // The daemon is a process of its own and would outlive the test, so it is stopped here as well
    // as the service in this process. For tests that started none, stopDaemon() finds no process
    // identifier and does nothing.
    ~ServiceTest() override {
        if (service_) service_->stop();
        stopDaemon();
    }

    // Replaces the whole script of a domain. The stream is a temporary, closed at the end of the
    // statement, so the file is complete before the test goes on. Tests call this again while the
    // service runs to change the answers; whatever should stay must be in the new script too,
    // which is why many keep one state object and alter it.
    void script(const std::string& domain, const Json& json) {
        std::ofstream(scripts_ / (domain + ".json")) << json.dump();
    }
    // The calls made so far, without their times.
    std::vector<std::string> calls(const std::string& domain) {
        std::vector<std::string> lines;
        std::ifstream in(scripts_ / (domain + ".calls"));
        // A log line is a time, a space and the call, so "1200 list d initial" becomes "list d
        // initial". If the file does not exist the loop does not run and the result is empty,
        // which tests use to show that nothing was called.
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }
    // Reads the times of the calls whose text begins with the prefix. stoll() stops at the space,
    // so the whole line can be handed to it. Tests compare the differences with delays in
    // milliseconds.
    std::vector<long long> callTimes(const std::string& domain, const std::string& prefix) {
        std::vector<long long> times;
        std::ifstream in(scripts_ / (domain + ".calls"));
        for (std::string line; std::getline(in, line);) {
            if (line.substr(line.find(' ') + 1).starts_with(prefix)) times.push_back(std::stoll(line));
        }
        return times;
    }
    // Removing a file that does not exist is no error, so this may be called before anything was
    // logged. Afterwards calls() shows just what the next step causes, and a test can compare the
    // list as a whole.
    void forgetCalls(const std::string& domain) { std::filesystem::remove(scripts_ / (domain + ".calls")); }

    // Makes and starts the service at the first call and returns the same one from then on. Tests
    // call it each time instead of keeping the reference, since restartService() replaces the
    // object. The short retry delays let a test see several tries within a second or so.
    FileProviderService& service() {
        if (!service_) {
            FileProviderService::Options options;
            options.defaultExtension = SCRIPTED_PLUGIN_PATH;
            options.callTimeout = 30s;
            options.firstRetryDelay = 100ms;
            options.maxRetryDelay = maxRetryDelay_;
            service_ = FileProviderService::make(options);
            service_->start();
        }
        return *service_;
    }
    // Ends the service and makes a new one over the same directories, so whatever the new one
    // knows it has read from disk. There must already be a service, as the pointer is used
    // unchecked.
    void restartService() {
        service_->stop();
        service_.reset();
        service();
    }
    // Blocks until the service reports the end of the pass that the signal asked for. The error
    // handed to the callback is not looked at, so a pass that failed, or one for a disconnected
    // domain, ends the wait as well; the test has to check the outcome itself.
    void signalAndWait(const std::string& domain, const std::string& container = kWorkingSet) {
        std::promise<void> done;
        service().signal(domain, ItemIdentifier(container), [&](std::exception_ptr) { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    }
    // Adds the domain; its first pass has ended when this returns.
    void add(const std::string& domain) {
        // The empty extension path leaves the choice to defaultExtension, the scripted plug-in.
        // Tests that need the first pass to fail call addDomain() directly, so as not to wait for
        // it here.
        service().addDomain(Domain(domain, "Orvane"), "");
        signalAndWait(domain);
    }
    // Reads one page of up to 1,000 records, which is more than the tests using it create. The
    // records are expected in the order of their identifiers, not their names: f3 (three.txt)
    // comes before m (more.txt). The root container is not among them.
    std::vector<std::string> identifiers(const std::string& domain) {
        std::vector<std::string> ids;
        const auto page = service().itemsPage(domain, "", 1000);
        for (const auto& record : page["items"]) ids.push_back(record["identifier"]);
        return ids;
    }
    // Writes the text to a new file for each call, local-1, local-2 and so on, so that two
    // contents handed over shortly after one another do not share a path.
    std::filesystem::path localFile(const std::string& text) {
        const auto path = home_.root() / ("local-" + std::to_string(++files_));
        std::ofstream(path) << text;
        return path;
    }

    // The daemon started on demand, found by its lock file.
    pid_t daemonPid() {
        // Stays 0 when the lock file is missing or holds no number, so callers test for a value
        // above 0.
        int pid = 0;
        std::ifstream(runtime_ / "Orvane" / "fileproviderd.lock") >> pid;
        return pid;
    }
    void stopDaemon() {
        const pid_t pid = daemonPid();
        // kill() with signal 0 sends nothing and just tells whether the process exists. The test
        // for pid > 0 must come first, since a process identifier of 0 would address the whole
        // process group of the test.
        if (pid > 0 && ::kill(pid, 0) == 0) {
            ::kill(pid, SIGTERM);
            // SIGTERM only asks the process to end, so the wait goes on until it is gone;
            // otherwise it could still be writing into the test's directories.
            eventually([&] { return ::kill(pid, 0) != 0; });
        }
    }

    // Declared first and so destroyed last: service_ is gone before the home in which its files
    // lie.
    testing::PrivateDataHome home_;
    std::filesystem::path runtime_;
    std::filesystem::path scripts_;
    std::shared_ptr<FileProviderService> service_;
    // Read when service() makes the service, so a test that needs another limit sets it before its
    // first call. With a first delay of 100 ms, 400 ms gives waits of 100, 200, 400 and again 400
    // ms.
    std::chrono::milliseconds maxRetryDelay_ = 400ms;
    int files_ = 0;
};

TEST_F(ServiceTest, DomainsAreAddedListedAndRemovedInBothModes) {
    // Both extensions refuse modifications, so contents changed locally stay dirty. That leaves
    // something to preserve when a is removed, and something to lose when b is.
    script("a", {{"items", {item("f1", "one.txt"), item("f2", "two.txt")}}, {"current", "a1"}, {"modify_refused", true}});
    script("b", {{"items", {item("g1", "g.txt")}}, {"current", "b1"}, {"modify_refused", true}});
    add("a");
    add("b");
    service().addDomain(Domain("a", "Other name"), "");  // already there: nothing changes
    const auto domains = service().domains();
    ASSERT_EQ(domains.size(), 2u);
    EXPECT_EQ(domains[0].identifier(), "a");
    EXPECT_EQ(domains[0].displayName(), "Orvane");
    EXPECT_FALSE(domains[0].isDisconnected());
    EXPECT_EQ(identifiers("a"), (std::vector<std::string>{"f1", "f2"}));

    // Dirty contents survive a removal that preserves them, at the item's place.
    service().keepLocalChange("a", ItemIdentifier("f2"), localFile("my edit"));
    // The identifier is enough to address a domain in these tests: the name is empty here,
    // although the domain was added as "Orvane". The directory is noted before the removal so that
    // its absence can be checked afterwards.
    const auto folderA = DomainStorage(Domain("a", "")).directory();
    const auto preserved = service().removeDomain(Domain("a", ""), DomainRemovalMode::preserveDirtyUserData);
    ASSERT_TRUE(preserved);
    std::ifstream kept(*preserved / "two.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "my edit");
    EXPECT_FALSE(std::filesystem::exists(folderA));

    service().keepLocalChange("b", ItemIdentifier("g1"), localFile("lost on purpose"));
    // removeAll gives no directory back, even though g1 is dirty: nothing was kept, so there is no
    // place to name.
    EXPECT_EQ(service().removeDomain(Domain("b", ""), DomainRemovalMode::removeAll), std::nullopt);
    EXPECT_TRUE(service().domains().empty());
    EXPECT_THROW(service().removeDomain(Domain("b", ""), DomainRemovalMode::removeAll), foundation::Error);

    // Identifiers that could name another place are refused.
    for (const char* bad : {".service.sqlite", "..", "a/b", ""}) {
        // ".service.sqlite" is the name of the service's own database in the storage root, where
        // the domains' directories lie as well. ".." and "a/b" would lead out of that level or
        // below it, and an empty name would stand for the root itself.
        EXPECT_THROW(service().addDomain(Domain(bad, "x"), ""), foundation::Error) << bad;
    }
    // A plug-in that cannot be loaded leaves no domain behind.
    EXPECT_THROW(service().addDomain(Domain("c", "c"), "/nonexistent/plugin.so"), foundation::Error);
    EXPECT_TRUE(service().domains().empty());
}

TEST_F(ServiceTest, RemovingAllDomainsKeepsDirtyUserData) {
    script("a", {{"items", {item("f1", "one.txt")}}, {"current", "a1"}});
    // Only b refuses modifications, so g1 stays dirty there, while a has no local changes at all.
    script("b", {{"items", {item("g1", "g.txt")}}, {"current", "b1"}, {"modify_refused", true}});
    add("a");
    add("b");
    service().keepLocalChange("b", ItemIdentifier("g1"), localFile("unsent"));
    const auto removed = service().removeAllDomains();
    ASSERT_EQ(removed.size(), 2u);
    // The result has one entry for each domain, in the order they were added. The one for a has no
    // directory because nothing was dirty; the one for b names the directory in which g.txt lies
    // under its own name.
    EXPECT_EQ(removed[0], std::make_pair(std::string("a"), std::optional<std::filesystem::path>()));
    ASSERT_TRUE(removed[1].second);
    EXPECT_TRUE(std::filesystem::exists(*removed[1].second / "g.txt"));
    EXPECT_TRUE(service().domains().empty());
}

// Follows one domain from anchor a1 to a3, through an expired anchor to b1, and over a restart.
// After the steps the extension's log shows which calls the pass made, and the table shows what
// came of them.
TEST_F(ServiceTest, WorkingSetChangesAreAppliedAfterASignalAndAnExpiredAnchorListsAgain) {
    Json state = {{"items", {item("f1", "one.txt"), item("d", "Folder", kRoot, true), item("x", "x.txt", "d")}},
                  {"current", "a1"},
                  {"changes", Json::object()},
                  {"modify_refused", true}};
    script("a", state);
    add("a");
    // Without an anchor: the listing of the root, then the current anchor.
    auto first = calls("a");
    // Searched for singly instead of comparing the whole log, because the first pass makes other
    // calls besides these two.
    EXPECT_NE(std::find(first.begin(), first.end(), "current"), first.end());
    EXPECT_NE(std::find(first.begin(), first.end(), "list " + kWorkingSet + " initial"), first.end());
    // x is in the script but lies in d, whose children nobody has asked for yet, so the table does
    // not hold it.
    EXPECT_EQ(identifiers("a"), (std::vector<std::string>{"d", "f1"}));

    state["items"].push_back(item("f2", "two.txt"));
    state["items"].push_back(item("f3", "three.txt"));
    // The answer to a1 says that there is more, so the same pass goes on with a2, whose answer
    // ends it at a3. f1 is still in the script's items, yet it must go from the table, because the
    // changes name it as deleted.
    state["changes"] = {{"a1", {{"updated", {"f2"}}, {"deleted", {"f1"}}, {"next", "a2"}, {"more", true}}},
                        {"a2", {{"updated", {"f3"}}, {"next", "a3"}}}};
    script("a", state);
    forgetCalls("a");
    signalAndWait("a");
    EXPECT_EQ(calls("a"), (std::vector<std::string>{"enumerator " + kWorkingSet, "changes a1", "changes a2"}));
    EXPECT_EQ(identifiers("a"), (std::vector<std::string>{"d", "f2", "f3"}));

    // a3 is unknown to the extension: expired.  The working set is listed
    // again; what it no longer holds goes, but a dirty item stays; then the
    // changes since the new anchor.
    service().keepLocalChange("a", ItemIdentifier("f3"), localFile("edit"));
    // Waiting here lets the refused handover finish before the log is cleared below; otherwise its
    // lines could turn up among the calls of the pass that are compared.
    service().waitForChangesOnItemsBelowItem(Domain("a", ""), ItemIdentifier::rootContainer());  // refused
    // Neither f2 nor f3 is in the new list. f2 has no local change and must go from the table,
    // while f3 has contents that were not sent and must stay.
    state["items"] = {item("d", "Folder", kRoot, true), item("m", "more.txt"), item("n", "new.txt")};
    state["current"] = "b1";
    state["changes"] = {{"b1", {{"next", "b1"}}}};
    script("a", state);
    forgetCalls("a");
    signalAndWait("a");
    // Three items take two pages, hence "initial" and "page:2". The current anchor is asked for
    // after the listing, and the changes since that anchor follow at once in the same pass.
    EXPECT_EQ(calls("a"), (std::vector<std::string>{"enumerator " + kWorkingSet, "changes a3",
                                                    "list " + kWorkingSet + " initial",
                                                    "list " + kWorkingSet + " page:2", "current",
                                                    "changes b1"}));
    EXPECT_EQ(identifiers("a"), (std::vector<std::string>{"d", "f3", "m", "n"}));
    forgetCalls("a");
    signalAndWait("a");
    // The new anchor was stored, so the next pass asks for changes again and does not list the
    // working set a second time.
    EXPECT_EQ(calls("a"), (std::vector<std::string>{"enumerator " + kWorkingSet, "changes b1"}));

    // The state and anchor outlive the service.
    restartService();
    signalAndWait("a");
    EXPECT_EQ(identifiers("a"), (std::vector<std::string>{"d", "f3", "m", "n"}));
}

TEST_F(ServiceTest, APassWaitingForTheExtensionAnswersWhatTheExtensionAsksMeanwhile) {
    // The extension looks a place up before it answers the changes (as it
    // does for a trash event), from a thread of its own; the place lies in
    // a folder never listed, which is listed on the way.
    Json state = {{"items", {item("d", "Folder", kRoot, true), item("x", "x.txt", "d")}},
                  {"current", "a1"},
                  {"changes", {{"a1", {{"next", "a2"}}}, {"a2", {{"next", "a2"}}}}}};
    script("a", state);
    add("a");
    // Set after add(), so that the lookup falls into the second pass. x was not listed until now:
    // to resolve Folder/x.txt the service has to ask the same extension for the children of d,
    // while that extension's answer to "changes a1" is still outstanding.
    state["changes_lookup"] = "Folder/x.txt";
    script("a", state);
    forgetCalls("a");
    const auto started = std::chrono::steady_clock::now();
    signalAndWait("a");
    // Well before the call timeout (30 s), which a pass waiting on itself
    // would run into.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    const auto made = calls("a");
    // The line ends with the identifier the lookup found, so this shows that the service gave the
    // right answer and not merely that it was asked.
    EXPECT_NE(std::find(made.begin(), made.end(), "lookup Folder/x.txt x"), made.end());
    EXPECT_EQ(service().item("a", ItemIdentifier("x"))->parent, "d");
    // The pass ended with the extension's answer: the next one goes on from it.
    forgetCalls("a");
    signalAndWait("a");
    // The first line of a pass is the enumerator, so the second is the request for changes. It
    // names a2 because the pass that was held up did store the anchor from its answer.
    EXPECT_EQ(calls("a")[1], "changes a2");
}

TEST_F(ServiceTest, FoldersAreListedOnFirstNeedAndPlacesFollowTheTable) {
    script("a", {{"items",
                  {item("d", "Folder", kRoot, true), item("x", "x.txt", "d"), item("y", "y.txt", "d"),
                   item("z", "z.txt", "d")}},
                 {"current", "a1"}});
    add("a");
    EXPECT_EQ(identifiers("a"), (std::vector<std::string>{"d"}));
    const auto root = service().userVisibleURL(Domain("a", ""), ItemIdentifier::rootContainer());
    EXPECT_EQ(root, DomainStorage(Domain("a", "")).userVisibleRoot());

    forgetCalls("a");
    // Nothing has listed d so far. Resolving the path name by name makes the service list it now,
    // and the log below holds exactly that one listing, in two pages for its three items.
    const auto [identifier, domain] = service().identifierForUserVisibleFile(root / "Folder" / "y.txt");
    EXPECT_EQ(identifier, ItemIdentifier("y"));
    EXPECT_EQ(domain, "a");
    EXPECT_EQ(calls("a"), (std::vector<std::string>{"enumerator d", "list d initial", "list d page:2"}));
    // The listing made for y also brought in z, so the place of z can be worked out from the
    // table, through its parent d.
    EXPECT_EQ(service().userVisibleURL(Domain("a", ""), ItemIdentifier("z")), root / "Folder" / "z.txt");
    forgetCalls("a");
    EXPECT_EQ(service().children("a", ItemIdentifier("d")).size(), 3u);  // listed once only
    EXPECT_TRUE(calls("a").empty());

    EXPECT_THROW(service().identifierForUserVisibleFile(root / "Folder" / "missing"), foundation::Error);
    EXPECT_THROW(service().identifierForUserVisibleFile(home_.root() / "elsewhere"), foundation::Error);
    // As text this path begins with the domain's root, but it leaves it through "..". Comparing
    // the beginning of the path alone would take it for a place in the domain.
    EXPECT_THROW(service().identifierForUserVisibleFile(root / ".." / "Files2"), foundation::Error);
    EXPECT_THROW(service().userVisibleURL(Domain("a", ""), ItemIdentifier("never-told")), foundation::Error);
}

TEST_F(ServiceTest, EvictionDropsDownloadedContentsAndIsRefusedForDirtyItems) {
    script("a", {{"items", {item("d", "Folder", kRoot, true), item("f1", "one.txt"), item("f2", "two.txt")}},
                 {"current", "a1"},
                 {"modify_refused", true}});
    add("a");
    const auto root = DomainStorage(Domain("a", "")).userVisibleRoot();
    EXPECT_EQ(service().resourceValues(root / "one.txt").downloadingStatus,
              NSURLUbiquitousItemDownloadingStatusNotDownloaded);
    // contents() fetches the file from the extension and returns the path under which the service
    // keeps it. The scripted extension answers with "contents of" and the identifier, so the text
    // shows that the right item was fetched.
    const auto kept = service().contents("a", ItemIdentifier("f1"));
    std::ifstream in(kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "contents of f1");
    const auto values = service().resourceValues(root / "one.txt");
    EXPECT_EQ(values.downloadingStatus, NSURLUbiquitousItemDownloadingStatusCurrent);
    EXPECT_TRUE(values.isUploaded);
    EXPECT_FALSE(values.isDirectory);
    EXPECT_TRUE(service().resourceValues(root / "Folder").isDirectory);

    service().evictItem(Domain("a", ""), ItemIdentifier("f1"));
    // Both halves of the eviction are checked, the file on disk and the flag in the table, since a
    // flag left standing would promise contents that are no longer there.
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_FALSE(service().item("a", ItemIdentifier("f1"))->downloaded);

    service().keepLocalChange("a", ItemIdentifier("f2"), localFile("edit"));
    EXPECT_FALSE(service().resourceValues(root / "two.txt").isUploaded);
    // f2 is dirty itself; the root is refused because of f2 below it. Both give the same error
    // code.
    for (const auto& target : {ItemIdentifier("f2"), ItemIdentifier::rootContainer()}) {
        try {
            service().evictItem(Domain("a", ""), target);
            ADD_FAILURE() << "evicted " << target;
        } catch (const foundation::Error& error) {
            EXPECT_EQ(error.domain(), foundation::NSFileProviderErrorDomain);
            EXPECT_EQ(error.code(), kErrorUnsyncedEdits);
        }
    }
    EXPECT_TRUE(service().item("a", ItemIdentifier("f2"))->dirty);
    // A refused eviction must leave the changed contents in place, as they exist nowhere else
    // until they are handed over.
    EXPECT_TRUE(std::filesystem::exists(*service().item("a", ItemIdentifier("f2"))->contentsPath));
}

TEST_F(ServiceTest, ADisconnectedDomainCallsItsExtensionForNothing) {
    script("a", {{"items", {item("d", "Folder", kRoot, true)}}, {"current", "a1"}, {"changes", {{"a1", {{"next", "a1"}}}}}});
    add("a");
    service().disconnect(Domain("a", ""), "Disconnected", DomainDisconnectionOption::temporary);
    EXPECT_TRUE(service().domains()[0].isDisconnected());
    forgetCalls("a");
    // The signal is still answered, or this would run into its time limit, but the empty log below
    // shows that no pass reached the extension.
    signalAndWait("a");
    EXPECT_THROW(service().reimportItems(Domain("a", ""), ItemIdentifier::rootContainer()), foundation::Error);
    // The children of Folder were never listed, so this path cannot be resolved from the table
    // alone. While the domain is disconnected the service has to fail instead of asking the
    // extension.
    EXPECT_THROW(service().identifierForUserVisibleFile(DomainStorage(Domain("a", "")).userVisibleRoot() / "Folder" / "x"),
                 foundation::Error);
    EXPECT_THROW(service().contents("a", ItemIdentifier("d")), foundation::Error);
    EXPECT_TRUE(calls("a").empty());

    service().reconnect(Domain("a", ""));
    signalAndWait("a");
    EXPECT_FALSE(service().domains()[0].isDisconnected());
    EXPECT_FALSE(calls("a").empty());

    // A temporary disconnection ends with the service; another one stays.
    service().disconnect(Domain("a", ""), "Disconnected", DomainDisconnectionOption::temporary);
    restartService();
    EXPECT_FALSE(service().domains()[0].isDisconnected());
    service().disconnect(Domain("a", ""), "Terminating", {});
    restartService();
    EXPECT_TRUE(service().domains()[0].isDisconnected());
    EXPECT_EQ(service().domainRecords()[0]["reason"], "Terminating");
}

TEST_F(ServiceTest, AnUnreachableServiceIsTriedAgainWithAGrowingDelay) {
    script("a", {{"items", {item("f1", "one.txt")}}, {"current", "a1"}, {"unreachable", 3}});
    // Not add(), which waits for a first pass that is meant to fail here. The table fills once the
    // extension answers, and that is what the next line waits for.
    service().addDomain(Domain("a", "Orvane"), "");
    ASSERT_TRUE(eventually([&] { return !identifiers("a").empty(); }));
    const auto times = callTimes("a", "list ");
    // The script lets three tries fail, so the fourth listing is the one that succeeds, and there
    // are three gaps to measure. Only lower bounds are checked, as a busy machine can lengthen a
    // gap but must not shorten it.
    ASSERT_EQ(times.size(), 4u);
    // 100 ms, 200 ms, 400 ms (the most), never sooner.
    EXPECT_GE(times[1] - times[0], 100);
    EXPECT_GE(times[2] - times[1], 200);
    EXPECT_GE(times[3] - times[2], 400);
}

TEST_F(ServiceTest, LocalChangesAreHandedOverOneAtATimeAndTriedAgainWhenUnreachable) {
    // The delay of 150 ms keeps each modification under way long enough for the polling every 20
    // ms to see isUploading.
    script("a", {{"items", {item("f1", "one.txt")}}, {"current", "a1"}, {"modify_delay_ms", 150},
                 {"modify_unreachable", 2}});
    add("a");
    const auto root = DomainStorage(Domain("a", "")).userVisibleRoot();
    service().keepLocalChange("a", ItemIdentifier("f1"), localFile("first"));
    ASSERT_TRUE(eventually([&] { return service().resourceValues(root / "one.txt").isUploading; }));
    // Refused twice as unreachable, then taken: later each time, not at once.
    ASSERT_TRUE(eventually([&] { return !service().item("a", ItemIdentifier("f1"))->dirty; }));
    // The extension logs "modify" when a call begins and "modified" when it ends. Each gap runs
    // from the end of one try to the start of the next, so the 150 ms that the call itself takes
    // do not count as waiting.
    const auto ends = callTimes("a", "modified ");
    const auto starts = callTimes("a", "modify ");
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[1] - ends[0], 100);
    EXPECT_GE(starts[2] - ends[1], 200);

    // A change while the previous one is being handed over goes after it.
    service().keepLocalChange("a", ItemIdentifier("f1"), localFile("second"));
    ASSERT_TRUE(eventually([&] { return service().resourceValues(root / "one.txt").isUploading; }));
    // Handed in while "second" is still being sent. It must neither replace the contents on their
    // way nor go beside them, but follow as a modification of its own.
    service().keepLocalChange("a", ItemIdentifier("f1"), localFile("third"));
    service().waitForChangesOnItemsBelowItem(Domain("a", ""), ItemIdentifier::rootContainer());
    ASSERT_TRUE(eventually([&] { return !service().item("a", ItemIdentifier("f1"))->dirty; }));

    std::vector<std::string> modifications;
    bool inFlight = false;
    for (const auto& line : calls("a")) {
        // Walks through starts and ends in the order logged. A start while inFlight is still set
        // would mean two modifications of the domain at the same time. substr(7) cuts "modify "
        // off, leaving the identifier and the contents.
        if (line.starts_with("modify ")) {
            EXPECT_FALSE(inFlight) << "two modifications at once";
            inFlight = true;
            modifications.push_back(line.substr(7));
        } else if (line.starts_with("modified ")) {
            inFlight = false;
        }
    }
    // "first" appears three times, for the two tries answered as unreachable and the one taken;
    // "second" and "third" went through at once.
    EXPECT_EQ(modifications, (std::vector<std::string>{"f1 first", "f1 first", "f1 first", "f1 second", "f1 third"}));

    const auto record = service().item("a", ItemIdentifier("f1"));
    EXPECT_TRUE(record->downloaded);
    // Three modifications were taken in the end, and the record holds the version from the answer
    // to the last one. A smaller number would mean that a later answer was lost or overwritten by
    // an earlier one.
    EXPECT_EQ(record->contentVersion.value_or(Bytes()), Bytes({'m', '3'}));
    const auto values = service().resourceValues(root / "one.txt");
    EXPECT_TRUE(values.isUploaded);
    EXPECT_FALSE(values.isUploading);
    EXPECT_EQ(values.downloadingStatus, NSURLUbiquitousItemDownloadingStatusCurrent);
    std::ifstream kept(*record->contentsPath);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "third");
    // Only the item's current contents are kept.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(DomainStorage(Domain("a", "")).directory() / "Contents")) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(ServiceTest, ReimportListsAgainWhatWasListed) {
    Json state = {{"items", {item("d", "Folder", kRoot, true), item("x", "x.txt", "d")}}, {"current", "a1"}};
    script("a", state);
    add("a");
    // Lists d, so that the reimport below has a listing to repeat: it must bring in y and drop x,
    // besides taking the new name of d itself.
    service().children("a", ItemIdentifier("d"));
    state["items"] = {item("d", "Renamed", kRoot, true, "2"), item("y", "y.txt", "d")};
    script("a", state);
    service().reimportItems(Domain("a", ""), ItemIdentifier("d"));
    EXPECT_EQ(identifiers("a"), (std::vector<std::string>{"d", "y"}));
    EXPECT_EQ(service().item("a", ItemIdentifier("d"))->filename, "Renamed");
    // "gone" is known neither to the table nor to the extension, so there is nothing to import.
    EXPECT_THROW(service().reimportItems(Domain("a", ""), ItemIdentifier("gone")), foundation::Error);

    // An item the table does not hold is imported with the folders above it.
    state["items"].push_back(item("mid", "Mid", "d", true));
    state["items"].push_back(item("deep", "deep.txt", "mid"));
    script("a", state);
    // Only the deepest item is named. The table holds neither deep nor mid, so the service has to
    // learn from the extension where deep lies; the path expected below contains "Mid", which
    // shows that the folder between came along.
    service().reimportItems(Domain("a", ""), ItemIdentifier("deep"));
    EXPECT_EQ(service().userVisibleURL(Domain("a", ""), ItemIdentifier("deep")),
              DomainStorage(Domain("a", "")).userVisibleRoot() / "Renamed" / "Mid" / "deep.txt");
}

// --- local changes ---

// Standard error, where the service logs, goes to a file while it lives.
class StandardErrorCapture {
public:
    // Works on descriptor 2 itself, so the text is caught whichever way the service writes it. The
    // flush sends what was buffered earlier to the old target, and saved_ keeps that target for
    // the destructor.
    explicit StandardErrorCapture(std::filesystem::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // The flush comes before the switch back, so that text still buffered ends up in the file and
    // not on the restored standard error.
    ~StandardErrorCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    // Returns what was written since the capture began, not since the last call, and may be used
    // while the capture goes on. A test that looks for a message must therefore search for one
    // that no earlier step has logged.
    std::string text() const {
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

// Adds what tests of local changes share: a view of the log reduced to the calls that hand changes
// over, a wait for those calls, and readers for names and file contents. Many of the tests
// disconnect the domain, make their changes and reconnect, so that the changes pile up first and
// are then handed over together.
class LocalChangesTest : public ServiceTest {
protected:
    // The calls that hand local changes over, in order.
    std::vector<std::string> handovers(const std::string& domain) {
        std::vector<std::string> lines;
        for (const auto& line : calls(domain)) {
            for (const char* prefix : {"create ", "fields ", "modify ", "delete "}) {
                // A modification shows up as two lines, "fields" with the identifier, the changed
                // fields, the parent and the name, then "modify" with the contents. The "modified"
                // line that ends the call begins with none of the four words and is left out.
                if (line.starts_with(prefix)) lines.push_back(line);
            }
        }
        return lines;
    }
    // Covers the whole domain, as everything lies below the root. Its return does not mean that
    // the changes were taken: it also comes back after a refusal and while a file is still being
    // written, so tests check the dirty flag or the log afterwards.
    void waitForHandovers(const std::string& domain) {
        service().waitForChangesOnItemsBelowItem(Domain(domain, ""), ItemIdentifier::rootContainer());
    }
    // Goes through children(), so a folder not listed before is fetched from the extension first.
    // The names are expected in byte order, capitals before small letters: "Folder", "New",
    // "empty.txt".
    std::vector<std::string> names(const std::string& domain, const ItemIdentifier& folder) {
        std::vector<std::string> found;
        for (const auto& record : service().children(domain, folder)) found.push_back(record.filename);
        return found;
    }
    std::string read(const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const ItemIdentifier root_ = ItemIdentifier::rootContainer();
};

TEST(ServiceStoreTest, APlaceResolvesTheSameBeforeAndAfterItsFoldersIdentifierIsReplaced) {
    // A path is resolved name by name: the folder's identifier read before
    // the extension's answer replaced it still finds the folder's children
    // afterwards.
    testing::PrivateDataHome home;
    ServiceStore store(home.root() / "state.sqlite");
    DomainRecord domain;
    domain.identifier = "a";
    ASSERT_TRUE(store.addDomain(domain));
    // The store takes the local identifier from the caller, so the test can choose readable ones.
    // The file below then names the folder as its parent by an identifier that is about to be
    // replaced.
    const auto folder = store.createLocal("a", kRoot, "New", true, "local.folder", std::nullopt, 0);
    store.createLocal("a", "local.folder", "x.txt", false, "local.x", std::nullopt, 0);
    EXPECT_EQ(store.childNamed("a", "local.folder", "x.txt")->identifier, "local.x");
    // The answer is the folder's own record with the extension's identifier and without the local
    // mark. finishCreate() gets the record as it was sent along with it, and returns the
    // identifier the item has from now on.
    auto created = folder;
    created.identifier = "new-New";
    created.createdLocally = false;
    ASSERT_EQ(store.finishCreate("a", folder, created, {}), "new-New");
    // The same questions by the old identifier and by the new one must give the same child. Its
    // parent field reads "new-New" either way, so the row itself was changed and not just the
    // lookup.
    for (const char* parent : {"local.folder", "new-New"}) {
        const auto child = store.childNamed("a", parent, "x.txt");
        ASSERT_TRUE(child) << parent;
        EXPECT_EQ(child->identifier, "local.x");
        EXPECT_EQ(child->parent, "new-New");
        const auto listed = store.children("a", parent);
        ASSERT_EQ(listed.size(), 1u) << parent;
        EXPECT_EQ(listed[0].identifier, "local.x");
    }
    // The old identifier names the folder in one step.
    EXPECT_FALSE(store.item("a", "local.folder"));
    // item() looks for the identifier exactly as given and no longer finds it; resolvedItem()
    // follows the replacement. Code that holds an identifier across an answer needs the second.
    ASSERT_TRUE(store.resolvedItem("a", "local.folder"));
    EXPECT_EQ(store.resolvedItem("a", "local.folder")->identifier, "new-New");
    // What is made in it by its old identifier lands in it.
    EXPECT_EQ(store.createLocal("a", "local.folder", "y.txt", false, "local.y", std::nullopt, 0).parent, "new-New");
}

TEST_F(LocalChangesTest, NewItemsAreFoundEveryTimeWhileTheirCreationsAnswersAreStored) {
    // Looked up over and over, by place, by identifier and among their
    // parents' children, while the answers replace the local identifiers:
    // each is found each time.
    script("a", {{"items", Json::array()}, {"current", "a1"}, {"changes", {{"a1", {{"next", "a1"}}}}}});
    add("a");
    // Disconnected, so that 60 folders and 60 files pile up under local identifiers. Their answers
    // then arrive close together once the domain is reconnected, while the threads are looking.
    service().disconnect(Domain("a", ""), "Away", DomainDisconnectionOption::temporary);
    struct Made {
        // folder and file hold the local identifiers from the moment of creation. They are not
        // updated on purpose: the lookups go on using them after the service has replaced them.
        std::string folder, file, name;  // the file is NAME.txt in the folder NAME
    };
    std::vector<Made> made;
    for (int i = 0; i < 60; ++i) {
        const std::string name = "d" + std::to_string(i);
        const auto folder = service().createLocalItem("a", root_, name, true);
        const auto file = service().createLocalItem("a", ItemIdentifier(folder.identifier), name + ".txt", false);
        made.push_back({folder.identifier, file.identifier, name});
    }
    const auto visible = DomainStorage(Domain("a", "")).userVisibleRoot();
    std::atomic<bool> done{false};
    std::atomic<int> looks{0};
    // Guards missed, which the three threads fill. The list made needs no lock, since it is
    // complete before the first thread starts and is only read from then on.
    std::mutex mutex;
    std::vector<std::string> missed;
    auto look = [&] {
        while (!done) {
            for (const auto& item : made) {
                std::string miss;
                try {
                    if (!service().item("a", ItemIdentifier(item.folder))) miss = "folder " + item.name;
                    if (!service().item("a", ItemIdentifier(item.file))) miss = "file in " + item.name;
                    if (service().children("a", ItemIdentifier(item.folder)).size() != 1) miss = "listing of " + item.name;
                    // The place is turned into an identifier, which the next line looks up. An
                    // answer may replace that identifier between the two calls, and the item must
                    // be found all the same.
                    const auto at = service().identifierForUserVisibleFile(visible / item.name / (item.name + ".txt")).first;
                    if (!service().item("a", at)) miss = "place " + item.name;
                    service().contents("a", ItemIdentifier(item.file));
                } catch (const std::exception& e) {
                    // An exception counts as a miss like an empty answer. Letting it leave the
                    // thread would end the whole test program.
                    miss = item.name + ": " + e.what();
                }
                if (!miss.empty()) {
                    std::lock_guard lock(mutex);
                    missed.push_back(miss);
                }
                ++looks;
            }
        }
    };
    std::vector<std::thread> lookers;
    for (int i = 0; i < 3; ++i) lookers.emplace_back(look);
    // Reconnecting before a thread has looked anything up could let the replacements go by
    // unobserved. This is an expectation and not an assertion, because returning from the test
    // here would destroy threads that still run, which ends the program.
    EXPECT_TRUE(eventually([&] { return looks > 0; }));
    service().reconnect(Domain("a", ""));
    waitForHandovers("a");
    // The flag must be set before the threads are joined, as they stop for nothing else.
    done = true;
    for (auto& looker : lookers) looker.join();
    for (const auto& item : made) {
        // Asked for by the local identifier, the service returns the record under the one the
        // extension gave, "new-" and the name. So the replacement really happened while the
        // threads were looking.
        EXPECT_EQ(service().item("a", ItemIdentifier(item.folder))->identifier, "new-" + item.name);
        EXPECT_EQ(service().item("a", ItemIdentifier(item.file))->identifier, "new-" + item.name + ".txt");
    }
    // The message is put together only if the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(missed.empty()) << missed.size() << " misses, the first: " << missed.front();
}

TEST_F(LocalChangesTest, AListingUnderWayDoesNotUndoAMoveAnsweredMeanwhile) {
    // The folder's listing is slow and, taken before the move, does not
    // hold the file; the move is answered while it runs.
    script("a", {{"items", {item("d", "Folder", kRoot, true), item("f1", "one.txt")}},
                 {"current", "a1"},
                 {"changes", {{"a1", {{"next", "a1"}}}}},
                 {"list_delay_ms", 1500}});
    add("a");
    std::vector<ItemRecord> listed;
    std::thread lister([&] { listed = service().children("a", ItemIdentifier("d")); });
    // The move must come after the listing has begun, which the extension's log shows; otherwise
    // there would be no listing under way to contradict it. A failure here does not leave the
    // test, since the thread has to be joined first.
    EXPECT_TRUE(eventually([&] {
        const auto made = calls("a");
        return std::find(made.begin(), made.end(), "list d initial") != made.end();
    }));
    service().moveLocalItem("a", ItemIdentifier("f1"), ItemIdentifier("d"), "one.txt");
    waitForHandovers("a");
    // The listing's answer is applied at the latest when this returns. It was taken without f1 in
    // d, and applying it as it stands would drop the file from the folder it has just been moved
    // to.
    lister.join();
    EXPECT_EQ(names("a", ItemIdentifier("d")), std::vector<std::string>{"one.txt"});
    EXPECT_FALSE(service().item("a", ItemIdentifier("f1"))->dirty);
}

TEST_F(LocalChangesTest, AfterAnExpiredAnchorListedFoldersAreListedAgainAtTheirNextNeed) {
    Json state = {{"items", {item("d", "Folder", kRoot, true), item("x", "x.txt", "d")}},
                  {"current", "a1"},
                  {"changes", {{"a1", {{"next", "a1"}}}}}};
    script("a", state);
    add("a");
    // Lists d for the first time, so that its children are held as listed. Without this the
    // listing at the end would be a first one and would prove nothing.
    EXPECT_EQ(names("a", ItemIdentifier("d")), std::vector<std::string>{"x.txt"});
    // Changed elsewhere among changes the extension could not hand over: a1
    // has expired.
    state["items"] = {item("d", "Folder", kRoot, true), item("y", "y.txt", "d")};
    // The script has no entry for a1 any more, which makes that anchor an expired one. y lies in
    // d, below the level that the working set's listing brings in, so the folder itself must be
    // marked for listing again.
    state["current"] = "b1";
    state["changes"] = {{"b1", {{"next", "b1"}}}};
    script("a", state);
    signalAndWait("a");
    EXPECT_EQ(names("a", ItemIdentifier("d")), std::vector<std::string>{"y.txt"});
}

TEST_F(LocalChangesTest, NewItemsAreCreatedAndTakeTheExtensionsIdentifier) {
    script("a", {{"items", {item("d", "Folder", kRoot, true)}}, {"current", "a1"}, {"changes", {{"a1", {{"next", "a1"}}}}}});
    add("a");
    // Made while the extension cannot be reached: a file written before its
    // creation was handed over goes as one creation with its contents.
    service().disconnect(Domain("a", ""), "Away", DomainDisconnectionOption::temporary);
    const auto folder = service().createLocalItem("a", root_, "New", true);
    // The parent is itself known only by a local identifier. The creation can therefore not be
    // sent before the folder's answer has come, and must then name the folder by its new
    // identifier.
    const auto file = service().createLocalItem("a", ItemIdentifier(folder.identifier), "x.txt", false);
    service().keepLocalChange("a", ItemIdentifier(file.identifier), localFile("hello"));
    const auto empty = service().createLocalItem("a", root_, "empty.txt", false);
    EXPECT_TRUE(folder.createdLocally);
    EXPECT_EQ(names("a", root_), (std::vector<std::string>{"Folder", "New", "empty.txt"}));
    const auto visible = DomainStorage(Domain("a", "")).userVisibleRoot();
    EXPECT_EQ(service().identifierForUserVisibleFile(visible / "New" / "x.txt").first, ItemIdentifier(file.identifier));
    EXPECT_EQ(read(service().contents("a", ItemIdentifier(file.identifier))), "hello");
    // The size follows the contents kept locally, the five bytes of "hello", although the
    // extension has not seen them yet.
    EXPECT_EQ(service().item("a", ItemIdentifier(file.identifier))->documentSize, 5);
    EXPECT_TRUE(handovers("a").empty());

    service().reconnect(Domain("a", ""));
    waitForHandovers("a");
    // The file in the new folder after the folder; the other file on its own.
    auto made = handovers("a");
    // The folder has to go first, as its answer supplies the "new-New" that the file's line
    // carries. empty.txt depends on neither and may go at any time, which is why the full list is
    // sorted before it is compared.
    EXPECT_LT(std::find(made.begin(), made.end(), "create " + kRoot + " New -"),
              std::find(made.begin(), made.end(), "create new-New x.txt hello"));
    std::sort(made.begin(), made.end());
    // A line reads "create", parent, name, contents. A folder has "-" in the last place, and an
    // empty file has nothing there, which leaves the space at the end of the second line.
    EXPECT_EQ(made, (std::vector<std::string>{"create " + kRoot + " New -", "create " + kRoot + " empty.txt ",
                                              "create new-New x.txt hello"}));
    // The records took the extension's identifiers; the local ones resolve.
    const auto created = service().item("a", ItemIdentifier(file.identifier));
    // Looked up by the local identifier, but the record returned bears the new one, and its parent
    // has changed to the folder's new identifier as well.
    ASSERT_TRUE(created);
    EXPECT_EQ(created->identifier, "new-x.txt");
    EXPECT_EQ(created->parent, "new-New");
    EXPECT_FALSE(created->dirty);
    EXPECT_TRUE(created->downloaded);
    EXPECT_EQ(service().item("a", ItemIdentifier(empty.identifier))->identifier, "new-empty.txt");
    EXPECT_EQ(service().userVisibleURL(Domain("a", ""), ItemIdentifier("new-x.txt")), visible / "New" / "x.txt");
    EXPECT_EQ(service().identifierForUserVisibleFile(visible / "New" / "x.txt").first, ItemIdentifier("new-x.txt"));
    EXPECT_TRUE(service().resourceValues(visible / "New" / "x.txt").isUploaded);

    // Contents changed after the creation go as a modification, whichever
    // identifier the front end still holds.
    forgetCalls("a");
    service().keepLocalChange("a", ItemIdentifier(file.identifier), localFile("again"));
    waitForHandovers("a");
    // Changed contents come with a new modification date, so both fields are named. The creation
    // is not repeated: the record is no longer a local one, and the line carries the extension's
    // identifier.
    EXPECT_EQ(handovers("a"), (std::vector<std::string>{"fields new-x.txt contents,contentModificationDate new-New x.txt",
                                                        "modify new-x.txt again"}));
    EXPECT_FALSE(service().item("a", ItemIdentifier("new-x.txt"))->dirty);
}

TEST_F(LocalChangesTest, MovesAndRenamesAreHandedOverWithTheFieldsChangedAndPendingOnesAgain) {
    script("a", {{"items",
                  {item("d", "D", kRoot, true), item("e", "E", kRoot, true), item("f1", "one.txt"),
                   item("f2", "two.txt"), item("f3", "three.txt")}},
                 {"current", "a1"},
                 {"changes", {{"a1", {{"next", "a1"}}}}},
                 {"modify_pending", {"filename"}},
                 {"modify_pending_times", 1}});
    add("a");
    // An empty parent stands for the root. The last column is the list of changed fields the
    // extension should be told: f2 keeps its name and so hands over its parent alone, while f3
    // changes both.
    const struct {
        const char* id;
        const char* parent;
        const char* name;
        const char* fields;
    } cases[] = {
        {"f1", "", "uno.txt", "filename"},  // handed back pending once, then applied
        {"f2", "d", "two.txt", "parentItemIdentifier"},
        {"f3", "e", "tres.txt", "filename,parentItemIdentifier"},
    };
    for (const auto& c : cases) {
        const std::string parent = *c.parent ? c.parent : kRoot;
        service().moveLocalItem("a", ItemIdentifier(c.id), ItemIdentifier(parent), c.name);
        // The table changed at once.
        const auto record = service().item("a", ItemIdentifier(c.id));
        // Checked straight after the call, before the extension can be relied on to have answered:
        // the user sees a move at once, and the handover follows.
        EXPECT_EQ(record->parent, parent);
        EXPECT_EQ(record->filename, c.name);
    }
    // f1 is handed back with its name still pending, so it stays dirty after its first answer and
    // becomes clean only with the second.
    ASSERT_TRUE(eventually([&] {
        for (const auto& c : cases) {
            if (service().item("a", ItemIdentifier(c.id))->dirty) return false;
        }
        return true;
    }));
    const auto lines = handovers("a");
    for (const auto& c : cases) {
        const std::string parent = *c.parent ? c.parent : kRoot;
        const std::string expected = std::string("fields ") + c.id + " " + c.fields + " " + parent + " " + c.name;
        // The script gives one pending answer for the name. f1 is handed over first and uses it
        // up, so it appears twice; f3 changes its name too, but later, and appears once.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), std::string(c.id) == "f1" ? 2 : 1) << expected;
        const auto record = service().item("a", ItemIdentifier(c.id));
        EXPECT_EQ(record->parent, parent);
        EXPECT_EQ(record->filename, c.name);
        // The script gives the items version "1", so a version beginning with "m" can only come
        // from the answer to the modification.
        EXPECT_EQ(record->contentVersion.value_or(Bytes()).at(0), 'm');
    }
    EXPECT_EQ(service().userVisibleURL(Domain("a", ""), ItemIdentifier("f3")),
              DomainStorage(Domain("a", "")).userVisibleRoot() / "E" / "tres.txt");
}

TEST_F(LocalChangesTest, WhatTheTableOrTheCapabilitiesDenyIsRefusedAtOnce) {
    Json readOnlyFolder = item("ro", "ReadOnly", kRoot, true);
    // Reading alone is allowed, so adding to the folder must be denied. The file below has the
    // same value, and with it renaming, moving and deleting are denied.
    readOnlyFolder["capabilities"] = 1;
    Json readOnlyFile = item("f1", "one.txt");
    readOnlyFile["capabilities"] = 1;
    script("a", {{"items", {readOnlyFolder, readOnlyFile, item("f2", "two.txt"), item("d", "D", kRoot, true),
                            item("sub", "Sub", "d", true), item("f3", "caf\u00e9.txt")}},
                 {"current", "a1"},
                 {"changes", {{"a1", {{"next", "a1"}}}}}});
    add("a");
    // Brings sub into the table. Without it, moving d into sub would fail because the target is
    // unknown, and not because the target lies inside d.
    service().children("a", ItemIdentifier("d"));
    // Each case is refused by the call itself, with a POSIX error and before anything is sent. The
    // lambdas delay the calls, so the loop can catch the error of each one.
    const struct {
        const char* what;
        std::function<void()> change;
        int code;
    } cases[] = {
        {"create in a folder that denies adding", [&] { service().createLocalItem("a", ItemIdentifier("ro"), "x", false); }, EACCES},
        {"create a taken name", [&] { service().createLocalItem("a", root_, "two.txt", false); }, EEXIST},
        {"create in an unknown parent", [&] { service().createLocalItem("a", ItemIdentifier("nope"), "x", true); }, ENOENT},
        {"create in a file", [&] { service().createLocalItem("a", ItemIdentifier("f2"), "x", true); }, ENOTDIR},
        {"create a name with a slash", [&] { service().createLocalItem("a", root_, "a/b", false); }, EINVAL},
        {"rename what denies renaming", [&] { service().moveLocalItem("a", ItemIdentifier("f1"), root_, "x"); }, EACCES},
        {"move what denies reparenting", [&] { service().moveLocalItem("a", ItemIdentifier("f1"), ItemIdentifier("d"), "one.txt"); }, EACCES},
        {"move into a folder that denies adding", [&] { service().moveLocalItem("a", ItemIdentifier("f2"), ItemIdentifier("ro"), "two.txt"); }, EACCES},
        {"move onto a taken name", [&] { service().moveLocalItem("a", ItemIdentifier("f2"), root_, "one.txt"); }, EEXIST},
        // The service keeps names in NFC: one that differs from a sibling's
        // only by normalisation is taken too.
        {"create a name taken in NFC", [&] { service().createLocalItem("a", root_, "cafe\u0301.txt", true); }, EEXIST},
        {"move onto a name taken in NFC", [&] { service().moveLocalItem("a", ItemIdentifier("f2"), root_, "cafe\u0301.txt"); }, EEXIST},
        {"move a folder below itself", [&] { service().moveLocalItem("a", ItemIdentifier("d"), ItemIdentifier("sub"), "D"); }, EINVAL},
        {"move an unknown item", [&] { service().moveLocalItem("a", ItemIdentifier("nope"), root_, "x"); }, ENOENT},
        {"delete what denies deleting", [&] { service().deleteLocalItem("a", ItemIdentifier("f1")); }, EACCES},
        {"delete an unknown item", [&] { service().deleteLocalItem("a", ItemIdentifier("nope")); }, ENOENT},
        {"delete the root", [&] { service().deleteLocalItem("a", root_); }, EACCES},
    };
    for (const auto& c : cases) {
        try {
            c.change();
            ADD_FAILURE() << c.what << ": not refused";
        } catch (const foundation::Error& error) {
            EXPECT_EQ(error.domain(), foundation::NSPOSIXErrorDomain) << c.what;
            EXPECT_EQ(error.code(), c.code) << c.what;
        }
    }
    // A refused change must leave no trace: nothing was handed over, and the root still has its
    // five names, with no half-made item among them.
    waitForHandovers("a");
    EXPECT_TRUE(handovers("a").empty());
    EXPECT_EQ(names("a", root_), (std::vector<std::string>{"D", "ReadOnly", "caf\u00e9.txt", "one.txt", "two.txt"}));
    // A deleted item's name is free again at once.
    service().deleteLocalItem("a", ItemIdentifier("f2"));
    // The deletion of f2 may not have reached the extension yet. The name counts as free all the
    // same, so the deleted item must no longer be compared with new names.
    EXPECT_NO_THROW(service().createLocalItem("a", root_, "two.txt", false));
}

TEST_F(LocalChangesTest, ANewFileBeingWrittenIsCreatedOnceWithItsContents) {
    script("a", {{"items", {item("d", "Folder", kRoot, true)}}, {"current", "a1"}, {"changes", {{"a1", {{"next", "a1"}}}}}});
    add("a");
    // The last argument says that the file is still being written, which holds its creation back.
    // Otherwise the service might create an empty file and then have to send the contents as a
    // modification.
    const auto written = service().createLocalItem("a", root_, "written.txt", false, true);
    const auto closed = service().createLocalItem("a", root_, "closed.txt", false, true);
    const auto left = service().createLocalItem("a", root_, "left.txt", false, true);
    // Comes back although three creations are outstanding, since those being held back are not
    // waited for.
    waitForHandovers("a");
    EXPECT_TRUE(handovers("a").empty());
    // Its contents end the wait, and so does its end without any.
    service().keepLocalChange("a", ItemIdentifier(written.identifier), localFile("hello"));
    waitForHandovers("a");
    service().endLocalWriting("a", ItemIdentifier(closed.identifier));
    waitForHandovers("a");
    // Each file is created once. written.txt carries its contents in the creation, with no
    // "modify" after it, and closed.txt goes out empty because its writing ended without any.
    EXPECT_EQ(handovers("a"), (std::vector<std::string>{"create " + kRoot + " written.txt hello",
                                                        "create " + kRoot + " closed.txt "}));
    // The wait is not kept across a restart.
    forgetCalls("a");
    restartService();
    waitForHandovers("a");
    // left.txt was neither given contents nor ended. Whoever was writing it cannot be counted on
    // after a restart, so the new service sends it as it is.
    EXPECT_EQ(handovers("a"), (std::vector<std::string>{"create " + kRoot + " left.txt "}));
    EXPECT_FALSE(service().item("a", ItemIdentifier(left.identifier))->createdLocally);
}

TEST_F(LocalChangesTest, NothingIsAddedAtTheTopWhereTheExtensionsRootDeniesIt) {
    // The script describes the root like an ordinary item, as its own parent and without a name,
    // so that it can carry capabilities.
    Json root = item(kRoot, "", kRoot, true);
    root["capabilities"] = 1;  // reading only
    script("a", {{"items", {root, item("d", "D", kRoot, true), item("x", "x.txt", "d")}},
                 {"current", "a1"},
                 {"changes", {{"a1", {{"next", "a1"}}}}}});
    add("a");
    // x has to be in the table before it can be moved to the top; otherwise the refusal would be
    // for an unknown item.
    service().children("a", ItemIdentifier("d"));
    for (const auto& [what, change] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"a new file", [&] { service().createLocalItem("a", root_, "new.txt", false); }},
             {"a new folder", [&] { service().createLocalItem("a", root_, "New", true); }},
             {"a move to the top", [&] { service().moveLocalItem("a", ItemIdentifier("x"), root_, "x.txt"); }},
         }) {
        try {
            change();
            ADD_FAILURE() << what << ": not refused";
        } catch (const foundation::Error& error) {
            EXPECT_EQ(error.domain(), foundation::NSPOSIXErrorDomain) << what;
            EXPECT_EQ(error.code(), EACCES) << what;
        }
    }
    // Below the top, what the folder allows is done.
    service().createLocalItem("a", ItemIdentifier("d"), "new.txt", false);
    waitForHandovers("a");
    EXPECT_EQ(handovers("a"), (std::vector<std::string>{"create d new.txt "}));
    EXPECT_EQ(names("a", root_), (std::vector<std::string>{"D"}));
}

TEST_F(LocalChangesTest, RefusedChangesAreUndoneAndLogged) {
    const Json base = {{"items", {item("d", "D", kRoot, true), item("f1", "one.txt"), item("f2", "two.txt")}},
                       {"current", "a1"},
                       {"changes", {{"a1", {{"next", "a1"}}}}}};
    script("a", base);
    // Set up before add() makes the service, so that whatever the service logs from its start goes
    // to the file.
    StandardErrorCapture log(home_.root() / "stderr");
    add("a");
    std::string madeId;
    // Each case sets one flag in a copy of the base script, so a refusal meant for one case does
    // not reach the next. check runs after the handover and looks for what the undoing should
    // leave behind.
    const struct {
        const char* what;
        const char* flag;
        std::function<void()> change;
        std::function<void()> check;
        const char* logged;
    } cases[] = {
        {"a refused creation", "create_refused",
         [&] {
             // The local identifier is kept in madeId for the check that follows, since after the
             // refusal there is no record left from which to learn it.
             madeId = service().createLocalItem("a", root_, "made.txt", false).identifier;
             service().keepLocalChange("a", ItemIdentifier(madeId), localFile("mine"));
         },
         [&] {
             EXPECT_FALSE(service().item("a", ItemIdentifier(madeId)));
             // The user's bytes are kept where removed domains keep theirs.
             bool kept = false;
             // The search goes through the whole tree because the names of the directories below
             // ".Preserved" are the service's choice. Reading the file as well makes sure that it
             // holds the user's text and not just the name.
             for (const auto& entry : std::filesystem::recursive_directory_iterator(DomainStorage::storageRoot() / ".Preserved")) {
                 if (entry.path().filename() == "made.txt") kept = read(entry.path()) == "mine";
             }
             EXPECT_TRUE(kept);
         },
         "refused creating made.txt in a ("},
        {"a creation that ends quietly", "create_quiet",
         [&] { madeId = service().createLocalItem("a", ItemIdentifier("d"), "Quiet", true).identifier; },
         [&] { EXPECT_FALSE(service().item("a", ItemIdentifier(madeId))); },
         "refused creating D/Quiet in a (the extension created nothing); it is removed"},
        {"a refused move", "modify_refused",
         [&] { service().moveLocalItem("a", ItemIdentifier("f1"), ItemIdentifier("d"), "moved.txt"); },
         [&] {
             // Name and parent are both back to what the extension has, and the item is clean, so
             // the refused move is not tried again.
             const auto record = service().item("a", ItemIdentifier("f1"));
             EXPECT_EQ(record->parent, kRoot);
             EXPECT_EQ(record->filename, "one.txt");
             EXPECT_FALSE(record->dirty);
         },
         "refused moving moved.txt in a ("},
        {"a refused deletion", "delete_refused",
         [&] { service().deleteLocalItem("a", ItemIdentifier("f2")); },
         [&] {
             // The item comes back into the listing, from which the deletion had taken it at once,
             // and is no longer dirty.
             EXPECT_FALSE(service().item("a", ItemIdentifier("f2"))->dirty);
             EXPECT_EQ(names("a", root_), (std::vector<std::string>{"D", "one.txt", "two.txt"}));
         },
         "refused deleting two.txt in a ("},
    };
    for (const auto& c : cases) {
        Json state = base;
        state[c.flag] = true;
        script("a", state);
        // Made while the extension is away, so that all of it is handed over.
        service().disconnect(Domain("a", ""), "Away", DomainDisconnectionOption::temporary);
        c.change();
        service().reconnect(Domain("a", ""));
        waitForHandovers("a");
        c.check();
        // The text includes the messages of the earlier cases, so each expected message names its
        // own kind of change and its item.
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.what << ": " << log.text();
    }
    // Two of the refused changes were aimed at D, the new folder "Quiet" and the moved file. An
    // empty folder shows that neither left anything there.
    EXPECT_EQ(names("a", ItemIdentifier("d")), std::vector<std::string>{});
}

TEST_F(LocalChangesTest, AFolderDeletedGoesWithWhatIsBelowAndUnreachableIsTriedAgain) {
    script("a", {{"items", {item("d", "Folder", kRoot, true), item("x", "x.txt", "d"), item("y", "y.txt", "d")}},
                 {"current", "a1"},
                 {"changes", {{"a1", {{"next", "a1"}}}}},
                 {"delete_unreachable", 1},
                 {"create_unreachable", 1}});
    add("a");
    EXPECT_EQ(names("a", ItemIdentifier("d")).size(), 2u);
    // Downloads x, so that there is a kept file whose removal can be checked. Its path is noted
    // now, because the record that holds it goes with the folder.
    service().contents("a", ItemIdentifier("x"));
    const auto kept = *service().item("a", ItemIdentifier("x"))->contentsPath;
    const auto visible = DomainStorage(Domain("a", "")).userVisibleRoot();
    // Made before the deletion and answered as unreachable once, so that it is waiting for its
    // next try when the deletion comes up.
    const auto later = service().createLocalItem("a", root_, "later", true);
    service().deleteLocalItem("a", ItemIdentifier("d"));
    // Out of the listings at once.
    EXPECT_EQ(names("a", root_), std::vector<std::string>{"later"});
    EXPECT_THROW(service().identifierForUserVisibleFile(visible / "Folder" / "x.txt"), foundation::Error);
    // The waiting creation and the deletion both have to come through. The deleted folder
    // disappears from the table only once the extension has confirmed it; until then the record
    // stays for the second try.
    ASSERT_TRUE(eventually([&] {
        return !service().item("a", ItemIdentifier("d")) && !service().item("a", ItemIdentifier(later.identifier))->dirty;
    }));
    EXPECT_FALSE(service().item("a", ItemIdentifier("x")));
    EXPECT_FALSE(service().item("a", ItemIdentifier("y")));
    // The kept contents go once the deletion is committed, just after it.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(kept); }));
    // Each tried twice (the deletion does not wait behind the creation
    // tried again), one deletion for the folder and none for what is below.
    auto made = handovers("a");
    // Sorted, because the order of the second tries depends on timing and does not matter here.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"create " + kRoot + " later -", "create " + kRoot + " later -",
                                              "delete d", "delete d"}));
}

TEST_F(LocalChangesTest, AChangeThatKeepsFailingHoldsUpNoOtherItems) {
    // The extension answers every failed creation as unreachable: these
    // two never succeed.
    script("a", {{"items", {item("f1", "one.txt")}},
                 {"current", "a1"},
                 {"changes", {{"a1", {{"next", "a1"}}}}},
                 {"create_unreachable_names", {"bad.txt", "Bad"}}});
    add("a");
    const auto bad = service().createLocalItem("a", root_, "bad.txt", false);
    const auto badFolder = service().createLocalItem("a", root_, "Bad", true);
    // Its folder is never created, so this file must stay behind without being tried, and without
    // holding up the folder and file made after it.
    const auto below = service().createLocalItem("a", ItemIdentifier(badFolder.identifier), "below.txt", false);
    const auto folder = service().createLocalItem("a", root_, "Next", true);
    const auto inside = service().createLocalItem("a", ItemIdentifier(folder.identifier), "inside.txt", false);
    service().keepLocalChange("a", ItemIdentifier("f1"), localFile("edit"));
    // What came after them goes, in the order that matters.
    ASSERT_TRUE(eventually([&] {
        return !service().item("a", ItemIdentifier(inside.identifier))->dirty &&
               !service().item("a", ItemIdentifier("f1"))->dirty;
    }, 20s)) << ::testing::PrintToString(handovers("a"));
    const auto made = handovers("a");
    // Independent changes may overtake the failing ones, but a folder still goes before what is in
    // it. The file's line needs the identifier from the answer to "Next".
    EXPECT_LT(std::find(made.begin(), made.end(), "create " + kRoot + " Next -"),
              std::find(made.begin(), made.end(), "create new-Next inside.txt "));
    // The failing ones are tried again with a growing delay, never in a
    // tight loop, and what is below a folder not created waits for it.
    ASSERT_TRUE(eventually([&] { return callTimes("a", "create " + kRoot + " bad.txt").size() >= 4; }, 20s));
    const auto tries = callTimes("a", "create " + kRoot + " bad.txt");
    // The waits before the third and the fourth try are 200 and 400 ms; the bounds leave 10 ms of
    // room. With the limit at 400 ms, later waits no longer grow.
    EXPECT_GE(tries[2] - tries[1], 190);
    EXPECT_GE(tries[3] - tries[2], 390);
    // A creation names its parent, so a line with the local identifier of "Bad" would mean that
    // the file below was sent before its folder existed.
    EXPECT_TRUE(callTimes("a", "create " + badFolder.identifier).empty());
    EXPECT_TRUE(service().item("a", ItemIdentifier(bad.identifier))->dirty);
    EXPECT_TRUE(service().item("a", ItemIdentifier(below.identifier))->createdLocally);
    // An item tried for long says so, in the item table and its resource values.
    bool shown = false;
    const auto page = service().itemsPage("a", "", 100);
    for (const auto& record : page["items"]) {
        if (record["identifier"] != bad.identifier) continue;
        shown = record.contains("uploadingError") && record["uploadAttempts"].get<int>() >= 3;
        EXPECT_NE(record.value("uploadingError", "").find("cannot be reached"), std::string::npos) << record;
    }
    EXPECT_TRUE(shown) << page.dump();
    const auto visible = DomainStorage(Domain("a", "")).userVisibleRoot();
    EXPECT_TRUE(service().resourceValues(visible / "bad.txt").uploadingError);
    // one.txt went through while bad.txt kept failing, so the error must belong to the item and
    // not to the domain.
    EXPECT_FALSE(service().resourceValues(visible / "one.txt").uploadingError);
}

TEST_F(LocalChangesTest, AfterAShortOutageTheWaitingChangesGoWithinSeconds) {
    // Set before the first call of service(), which reads it. With the usual 400 ms limit a delay
    // that had grown too long could not show.
    maxRetryDelay_ = std::chrono::minutes(5);
    Json state = {{"items", Json::array()}, {"current", "a1"}, {"changes", {{"a1", {{"next", "a1"}}}}}};
    for (int i = 0; i < 12; ++i) state["items"].push_back(item("f" + std::to_string(i), std::to_string(i) + ".txt"));
    script("a", state);
    add("a");
    // Twelve changes made while the service cannot be reached, for about
    // two seconds.
    state["outage"] = true;
    script("a", state);
    // Twelve changes 150 ms apart take 1.8 s. If each failure doubled one delay common to the
    // domain, starting from 100 ms, the twelfth would bring it to 100 ms * 2^11, about 205 s, far
    // beyond the 10 s allowed below.
    for (int i = 0; i < 12; ++i) {
        service().keepLocalChange("a", ItemIdentifier("f" + std::to_string(i)), localFile("edit"));
        std::this_thread::sleep_for(150ms);
    }
    state["outage"] = false;
    script("a", state);
    // Measured from the moment the script lets calls through again, so the time of the outage
    // itself is not counted.
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < 12; ++i) {
            if (service().item("a", ItemIdentifier("f" + std::to_string(i)))->dirty) return false;
        }
        return true;
    }));
    // Within seconds, not after the longest delay.
    EXPECT_LT(std::chrono::steady_clock::now() - back, 10s);
}

TEST_F(LocalChangesTest, AnItemThatReappearsTakesItsPendingChangesAlong) {
    Json state = {{"items", {item("d", "Drafts", kRoot, true), item("f", "f.txt", "d")}},
                  {"current", "a1"},
                  {"changes", {{"a1", {{"next", "a1"}}}}},
                  {"modify_missing", true}};
    script("a", state);
    add("a");
    // Brings f into the table as a child of d. The test needs both, since the deletion will name
    // the folder alone.
    service().children("a", ItemIdentifier("d"));
    // Gone from the service for a moment (a trash event that named it by
    // mistake): an edit is not taken, and stays through the deletion.
    state["items"] = {item("f", "f.txt", "d")};
    script("a", state);
    // d is missing from the script at this point, and the extension does not take the edit. It is
    // not a refusal that would undo the change: f stays dirty and waits.
    service().keepLocalChange("a", ItemIdentifier("f"), localFile("edit"));
    waitForHandovers("a");
    state["changes"] = {{"a1", {{"deleted", {"d"}}, {"next", "a2"}}}, {"a2", {{"next", "a2"}}}};
    script("a", state);
    signalAndWait("a");
    waitForHandovers("a");
    // The deletion takes the folder's record but must spare f below it, because its edit exists
    // nowhere but here.
    EXPECT_TRUE(service().item("a", ItemIdentifier("f"))->dirty);
    EXPECT_FALSE(service().item("a", ItemIdentifier("d")));
    // It reappears with the next changes: the edit goes along.
    state["items"] = {item("d", "Drafts", kRoot, true, "2"), item("f", "f.txt", "d")};
    // The changes name d alone, not f. The return of the folder is what has to set the waiting
    // edit going again.
    state["changes"] = {{"a2", {{"updated", {"d"}}, {"next", "a3"}}}, {"a3", {{"next", "a3"}}}};
    script("a", state);
    signalAndWait("a");
    EXPECT_TRUE(eventually([&] { return !service().item("a", ItemIdentifier("f"))->dirty; }, 20s));
    // At least one try that was not taken and the one that was, with the same contents.
    EXPECT_GE(callTimes("a", "modify f edit").size(), 2u);
}

TEST_F(LocalChangesTest, ACreationSentByARunThatEndedIsNotMadeTwice) {
    // What a run killed after sending a creation and before storing its
    // answer leaves: the new item with its note, and the item on the service.
    script("a", {{"items", {item("d", "Folder", kRoot, true)}}, {"current", "a1"},
                 {"changes", {{"a1", {{"next", "a1"}}}}}});
    add("a");
    service().disconnect(Domain("a", ""), "Away", DomainDisconnectionOption::temporary);
    // Together the cases show what counts as the same item. The service has 3 bytes for the first
    // two: "abc" matches that, "abcdef" with its 6 bytes does not, and the third name is not there
    // at all.
    const struct {
        const char* name;
        const char* contents;
        bool onTheService;
    } cases[] = {
        {"made.txt", "abc", true},        // found by name and size: taken
        {"resized.txt", "abcdef", true},  // another size: not the same
        {"missing.txt", "abc", false},    // never made: sent
    };
    Json items = {item("d", "Folder", kRoot, true)};
    std::map<std::string, std::string> local;
    for (const auto& c : cases) {
        const auto record = service().createLocalItem("a", ItemIdentifier("d"), c.name, false);
        service().keepLocalChange("a", ItemIdentifier(record.identifier), localFile(c.contents));
        local[c.name] = record.identifier;
        const auto notes = DomainStorage(Domain("a", "")).directory() / "Creating";
        std::filesystem::create_directories(notes);
        // An empty file named after the local identifier is the note that a creation was sent and
        // its answer not yet stored. It must be there before the domain is reconnected, as the
        // handover looks for it then.
        std::ofstream(notes / record.identifier);
        if (c.onTheService) {
            auto made = item(std::string("srv-") + c.name, c.name, "d");
            made["size"] = 3;
            items.push_back(made);
        }
    }
    // Written while the domain is disconnected, so the extension first shows these items when the
    // handover begins.
    script("a", {{"items", items}, {"current", "a1"}, {"changes", {{"a1", {{"next", "a1"}}}}}});
    service().reconnect(Domain("a", ""));
    waitForHandovers("a");
    auto made = handovers("a");
    std::sort(made.begin(), made.end());
    // made.txt is missing from the list, as the item already on the service was taken for it.
    // resized.txt is created although its name is there, so that the user's contents are not lost
    // to a different file.
    EXPECT_EQ(made, (std::vector<std::string>{"create d missing.txt abc", "create d resized.txt abcdef"}));
    const auto taken = service().item("a", ItemIdentifier(local["made.txt"]));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->identifier, "srv-made.txt");
    EXPECT_FALSE(taken->dirty);
    // Notes are cleared whether the item was taken over or created anew; one left behind would
    // make a later start look for the item again.
    EXPECT_TRUE(std::filesystem::is_empty(DomainStorage(Domain("a", "")).directory() / "Creating"));
}

TEST_F(LocalChangesTest, ChangesOfEveryKindLeftByAStoppedServiceAreHandedOverAfterStart) {
    script("a", {{"items", {item("d", "D", kRoot, true), item("f1", "one.txt"), item("f2", "two.txt"),
                            item("f3", "three.txt")}},
                 {"current", "a1"},
                 {"changes", {{"a1", {{"next", "a1"}}}}}});
    add("a");
    // Holds the changes back until the restart. Being temporary, the disconnection ends with the
    // service, so no reconnect() is needed below.
    service().disconnect(Domain("a", ""), "Away", DomainDisconnectionOption::temporary);
    const auto folder = service().createLocalItem("a", root_, "New", true);
    const auto inside = service().createLocalItem("a", ItemIdentifier(folder.identifier), "inside.txt", false);
    service().keepLocalChange("a", ItemIdentifier(inside.identifier), localFile("in"));
    // One change of each kind is left behind: a new folder, a new file with contents in it, a move
    // with a new name, a deletion and an edit. They are all read back from the database by the
    // next service.
    service().moveLocalItem("a", ItemIdentifier("f1"), ItemIdentifier("d"), "moved.txt");
    service().deleteLocalItem("a", ItemIdentifier("f2"));
    service().keepLocalChange("a", ItemIdentifier("f3"), localFile("edited"));
    EXPECT_TRUE(handovers("a").empty());

    restartService();  // a new store on the same database; the temporary disconnection ends
    waitForHandovers("a");
    // Compared without sorting, since the order in which the changes were made must survive the
    // restart. The move has an empty "modify" line because no contents go with it, while the new
    // file's contents are part of its creation.
    EXPECT_EQ(handovers("a"), (std::vector<std::string>{
                                  "create " + kRoot + " New -",
                                  "create new-New inside.txt in",
                                  "fields f1 filename,parentItemIdentifier d moved.txt",
                                  "modify f1 ",
                                  "delete f2",
                                  "fields f3 contents,contentModificationDate " + kRoot + " three.txt",
                                  "modify f3 edited",
                              }));
    EXPECT_EQ(service().item("a", ItemIdentifier(inside.identifier))->identifier, "new-inside.txt");
    EXPECT_EQ(service().item("a", ItemIdentifier("f1"))->parent, "d");
    EXPECT_FALSE(service().item("a", ItemIdentifier("f2")));
    for (const auto& id : {"new-New", "new-inside.txt", "f1", "f3"}) {
        EXPECT_FALSE(service().item("a", ItemIdentifier(id))->dirty) << id;
    }
}

TEST_F(LocalChangesTest, ADatabaseOfAnEarlierVersionKeepsItsDirtyItems) {
    script("a", {{"items", {item("f1", "one.txt")}}, {"current", "a1"}, {"changes", {{"a1", {{"next", "a1"}}}}}});
    // The tables as an earlier version left them, with new contents of f1.
    const auto storage = DomainStorage::storageRoot();
    // Made by hand before the first call of service(), so the service finds the database and the
    // kept file when it starts and has to bring the tables up to date itself.
    std::filesystem::create_directories(storage / "a" / "Contents");
    const auto contents = storage / "a" / "Contents" / "kept";
    std::ofstream(contents) << "old edit";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((storage / ".service.sqlite").c_str(), &db), SQLITE_OK);
    // These tables have no column that says which fields of an item changed, and no table of
    // replaced identifiers. A dirty row can thus only stand for new contents, which is what the
    // service is expected to hand over.
    const std::string sql =
        "CREATE TABLE domains (position INTEGER PRIMARY KEY AUTOINCREMENT, identifier TEXT NOT NULL UNIQUE, "
        "displayName TEXT NOT NULL, extensionPath TEXT NOT NULL, disconnected INTEGER NOT NULL DEFAULT 0, "
        "disconnectReason TEXT NOT NULL DEFAULT '', temporary INTEGER NOT NULL DEFAULT 0, anchor BLOB);"
        "CREATE TABLE items (domain TEXT NOT NULL, identifier TEXT NOT NULL, parent TEXT NOT NULL, "
        "filename TEXT NOT NULL, contentType TEXT NOT NULL, capabilities INTEGER, documentSize INTEGER, "
        "creationDate REAL, contentModificationDate REAL, contentVersion BLOB, metadataVersion BLOB, "
        "decorations TEXT NOT NULL, userInfo TEXT NOT NULL, downloaded INTEGER NOT NULL DEFAULT 0, "
        "downloadedVersion BLOB, dirty INTEGER NOT NULL DEFAULT 0, contentsPath TEXT, "
        "childrenListed INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (domain, identifier));"
        "INSERT INTO domains (identifier, displayName, extensionPath, anchor) VALUES ('a', 'Orvane', '', X'6131');"
        "INSERT INTO items (domain, identifier, parent, filename, contentType, decorations, userInfo, childrenListed) "
        "VALUES ('a', '" + kRoot + "', '" + kRoot + "', '', 'inode/directory', '[]', '{}', 1);"
        "INSERT INTO items (domain, identifier, parent, filename, contentType, decorations, userInfo, dirty, "
        "contentsPath) VALUES ('a', 'f1', '" + kRoot + "', 'one.txt', 'application/octet-stream', '[]', '{}', 1, '" +
        contents.string() + "');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Closed before the service opens the same file, so that no second connection is in its way.
    sqlite3_close(db);

    // Makes the service for the first time in this test, and with it opens the old database. The
    // calls compared below come from its start alone.
    waitForHandovers("a");
    EXPECT_EQ(handovers("a"), (std::vector<std::string>{"fields f1 contents,contentModificationDate " + kRoot + " one.txt",
                                                        "modify f1 old edit"}));
    EXPECT_FALSE(service().item("a", ItemIdentifier("f1"))->dirty);
    // And it takes local changes of every kind.
    service().moveLocalItem("a", ItemIdentifier("f1"), root_, "renamed.txt");
    waitForHandovers("a");
    EXPECT_EQ(service().item("a", ItemIdentifier("f1"))->filename, "renamed.txt");
    EXPECT_FALSE(service().item("a", ItemIdentifier("f1"))->dirty);
}

// --- the service process ---

TEST_F(ServiceTest, TheManagerReachesAServiceStartedOnDemand) {
    script("h", {{"items", {item("f1", "one.txt")}}, {"current", "a1"}, {"changes", {{"a1", {{"next", "a1"}}}}}});
    auto system = ServiceConnection::make();
    // There is no daemon yet. The connection starts the program named in ORVANE_FILEPROVIDERD for
    // its first call, and the lock file gives its process identifier.
    system->addDomain(Domain("h", "Orvane"), SCRIPTED_PLUGIN_PATH);
    ASSERT_GT(daemonPid(), 0);
    struct stat info {};
    ASSERT_EQ(::lstat((runtime_ / "Orvane" / "fileproviderd.socket").c_str(), &info), 0);
    // The mask leaves the permission bits of st_mode and drops those for the file type. Only the
    // owner may connect to the socket.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Manager keeps this connection for the whole process, so it has to be taken back at the end
    // of the test, or later tests would go on using this one.
    Manager::installSystemConnection(system);
    const auto domains = Manager::getDomains();
    ASSERT_EQ(domains.size(), 1u);
    auto manager = Manager::forDomain(domains[0]);
    ASSERT_TRUE(manager);
    manager->signalEnumerator(ItemIdentifier::workingSet());
    EXPECT_EQ(manager->getUserVisibleURL(ItemIdentifier("f1")), DomainStorage(Domain("h", "")).userVisibleRoot() / "one.txt");
    // The way from identifier to path and back must end at the same item, each half being a call
    // to the daemon.
    EXPECT_EQ(Manager::getIdentifierForUserVisibleFile(manager->getUserVisibleURL(ItemIdentifier("f1"))).first,
              ItemIdentifier("f1"));
    EXPECT_EQ(system->items("h").size(), 1u);
    manager->disconnect("Disconnected", DomainDisconnectionOption::temporary);
    EXPECT_TRUE(Manager::getDomains()[0].isDisconnected());
    manager->reconnect();

    // A service that went away is started again by the next call.
    const pid_t first = daemonPid();
    ::kill(first, SIGKILL);
    // SIGKILL gives the daemon no chance to clean up, so its socket and lock file stay behind. The
    // next call has to notice that no one is there and start a new process.
    ASSERT_TRUE(eventually([&] { return ::kill(first, 0) != 0; }));
    EXPECT_EQ(Manager::getDomains().size(), 1u);
    EXPECT_NE(daemonPid(), first);
    Manager::remove(domains[0], DomainRemovalMode::removeAll);
    EXPECT_TRUE(Manager::getDomains().empty());
    Manager::installSystemConnection(nullptr);
}

TEST_F(ServiceTest, AServiceKilledWhileApplyingChangesLosesNothingAndAppliesNothingTwice) {
    constexpr int kBatches = 40;
    Json state = {{"items", Json::array()}, {"current", "a0"}, {"delay_ms", 25}, {"changes", Json::object()}};
    // Batch i leads from anchor a(i-1) to ai and brings the single item fi: the first goes from a0
    // to a1 with f1. The number of items in the table therefore tells which anchor belongs to
    // them.
    for (int i = 1; i <= kBatches; ++i) {
        const std::string id = "f" + std::to_string(i);
        state["items"].push_back(item(id, id + ".txt"));
        state["changes"]["a" + std::to_string(i - 1)] = {
            {"updated", {id}}, {"next", "a" + std::to_string(i)}, {"more", i < kBatches}};
    }
    // The last anchor answers with itself and no changes, so a pass that reaches a40 has an end.
    state["changes"]["a" + std::to_string(kBatches)] = {{"next", "a" + std::to_string(kBatches)}};
    // The domain is added with a script that has no changes, so the first pass ends at a0 with an
    // empty table. The 40 batches are put in place only afterwards, for the signal that is to be
    // cut short.
    script("h", {{"items", Json::array()}, {"current", "a0"}});
    auto system = ServiceConnection::make();
    system->addDomain(Domain("h", "Orvane"), SCRIPTED_PLUGIN_PATH);
    system->signalEnumerator(Domain("h", ""), ItemIdentifier::workingSet());
    script("h", state);

    // A signal whose pass is cut short: the service is killed half-way.
    std::thread signaller([&] {
        try {
            system->signalEnumerator(Domain("h", ""), ItemIdentifier::workingSet());
        } catch (const foundation::Error&) {
            // the service went away under it
        }
    });
    // At 25 ms a call the 40 batches take at least a second. Killing after the twelfth request
    // leaves some batches stored and others not yet asked for.
    ASSERT_TRUE(eventually([&] { return callTimes("h", "changes ").size() >= 12; }));
    const pid_t pid = daemonPid();
    ::kill(pid, SIGKILL);
    signaller.join();
    ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));

    // What was committed: the anchor and the items of the same batch.
    sqlite3* db = nullptr;
    // Read directly from the file, for a call through the connection would start a new daemon,
    // which might go on with the changes. Read-only, so that the test itself alters nothing.
    ASSERT_EQ(sqlite3_open_v2((DomainStorage::storageRoot() / ".service.sqlite").c_str(), &db, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    std::string anchor;
    // Starts at -1, so that a query that returns no row fails the check below instead of passing
    // for an empty table.
    int count = -1;
    sqlite3_exec(db, "SELECT anchor FROM domains WHERE identifier = 'h'", [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
        return 0;
    }, &anchor, nullptr);
    sqlite3_exec(db, "SELECT count(*) FROM items WHERE domain = 'h' AND identifier <> 'NSFileProviderRootContainerItemIdentifier'",
                 [](void* out, int, char** values, char**) {
                     *static_cast<int*>(out) = std::stoi(values[0]);
                     return 0;
                 }, &count, nullptr);
    sqlite3_close(db);
    ASSERT_GT(count, 0);
    ASSERT_LT(count, kBatches);
    // Items and anchor are committed together or not at all. With 11 items the anchor must be a11:
    // a later one would mean a lost item, an earlier one a batch that would be applied twice.
    EXPECT_EQ(anchor, "a" + std::to_string(count));

    // Started again: it goes on from that anchor, once.
    forgetCalls("h");
    system->signalEnumerator(Domain("h", ""), ItemIdentifier::workingSet());
    ASSERT_TRUE(eventually([&] { return system->items("h").size() == kBatches; }));
    auto lines = calls("h");
    std::vector<std::string> asked;
    for (const auto& line : lines) {
        // The request for a40 brings no item and is left out, so that one entry remains for each
        // batch fetched.
        if (line.starts_with("changes ") && line != "changes a" + std::to_string(kBatches)) {
            asked.push_back(line.substr(8));
        }
    }
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), anchor);
    // If 11 batches were stored before the kill, the new process asks for the remaining 29,
    // beginning with the stored anchor. A larger number would mean that a batch was fetched again.
    EXPECT_EQ(asked.size(), static_cast<std::size_t>(kBatches - count));
}

TEST_F(ServiceTest, APeerThatFloodsTheServiceIsRefusedBeyondItsShare) {
    script("h", {{"items", Json::array()}, {"current", "a0"}, {"changes", {{"a0", {{"next", "a0"}}}}}});
    auto system = ServiceConnection::make();
    system->addDomain(Domain("h", "Orvane"), SCRIPTED_PLUGIN_PATH);
    // Each call now takes 2 s, so the requests below arrive much faster than they can be worked
    // off. The slow script comes after the domain has been added, so as not to hold that up.
    script("h", {{"items", Json::array()}, {"current", "a0"}, {"delay_ms", 2000}, {"changes", {{"a0", {{"next", "a0"}}}}}});

    // Speaks to the socket directly, past ServiceConnection, so that the 400 requests come from
    // one peer without waiting for one another.
    auto connection = foundation::XPCConnection::makeSocketConnection((runtime_ / "Orvane" / "fileproviderd.socket").string());
    connection->setRemoteObjectInterface(FileProviderServiceProtocol::xpcInterface());
    connection->resume();
    std::mutex mutex;
    std::condition_variable changed;
    int answered = 0;
    int busy = 0;
    auto proxy = connection->remoteObjectProxy<FileProviderServiceProtocol>();
    constexpr int kRequests = 400;
    for (int i = 0; i < kRequests; ++i) {
        // The answers arrive on another thread, so the counters are changed under the lock that
        // the wait below uses too. A refusal is an answer with the error EBUSY and not a silent
        // drop.
        proxy->signalEnumerator("h", kWorkingSet, [&](std::string, std::string error) {
            std::lock_guard lock(mutex);
            ++answered;
            if (!error.empty() && decodeError(error).code() == EBUSY) ++busy;
            changed.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    // Each request has to be answered, whether refused or carried out; a single one left without
    // an answer would run into the time limit.
    ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return answered == kRequests; }));
    EXPECT_GT(busy, 0);
    EXPECT_LE(kRequests - busy, 2 * 256);  // the rest waited, within bounds
    // Released before the connection is closed, because an answer still being delivered would need
    // the same lock. Closing comes before the counters go out of scope, as the callbacks refer to
    // them.
    lock.unlock();
    connection->invalidate();
}

// What one run of the command left behind. status stays -1 unless the program ended by itself, so
// a crash is not mistaken for an exit code.
struct CtlRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs fileproviderctl as a separate program, in the environment the fixture has set, so that it
// finds the daemon, the scripts and the storage of this test.
class ServiceCtlTest : public ServiceTest {
protected:
    // The arguments go through the shell, so quotes and $(...) in them take effect, as in --name
    // 'My Files'. Both output files are overwritten by the next run, which is why their contents
    // are copied into the result.
    CtlRun ctl(const std::string& arguments) {
        const auto out = home_.root() / "out";
        const auto err = home_.root() / "err";
        CtlRun run;
        const int status = std::system((std::string(FILEPROVIDERCTL_PATH) + " " + arguments + " >" + out.string() +
                                        " 2>" + err.string())
                                           .c_str());
        // system() returns a wait status and not the exit code itself; a program ended by a signal
        // has no exit code and gives -1.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream o(out), e(err);
        run.out.assign(std::istreambuf_iterator<char>(o), {});
        run.err.assign(std::istreambuf_iterator<char>(e), {});
        return run;
    }
};

TEST_F(ServiceCtlTest, FileproviderctlSpeaksToTheService) {
    script("h", {{"items", {item("f1", "one.txt"), item("d", "Folder", kRoot, true)}},
                 {"current", "a1"},
                 {"changes", {{"a1", {{"next", "a1"}}}}}});
    auto added = ctl(std::string("--extension ") + SCRIPTED_PLUGIN_PATH + " domain add h --name 'My Files'");
    ASSERT_EQ(added.status, 0) << added.err;
    const auto record = Json::parse(added.out);
    EXPECT_EQ(record["identifier"], "h");
    EXPECT_EQ(record["displayName"], "My Files");
    EXPECT_EQ(record["disconnected"], false);

    // Comes back after the pass has ended, so the items are in the table when the next command
    // asks for them.
    ASSERT_EQ(ctl("signal h").status, 0);
    auto items = ctl("items h");
    ASSERT_EQ(items.status, 0) << items.err;
    std::istringstream lines(items.out);
    std::vector<Json> parsed;
    // The command prints one JSON object on each line, so the lines are parsed singly. d comes
    // before f1, which makes the file the second entry.
    for (std::string line; std::getline(lines, line);) parsed.push_back(Json::parse(line));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[1]["identifier"], "f1");
    EXPECT_EQ(parsed[1]["filename"], "one.txt");
    EXPECT_EQ(parsed[1]["downloaded"], false);
    EXPECT_EQ(parsed[1]["dirty"], false);
    for (const char* field : {"parentIdentifier", "contentType", "capabilities", "documentSize",
                              "contentModificationDate", "contentVersion", "metadataVersion", "decorations",
                              "userInfo"}) {
        // Asks just whether the key is there. Its value may be null, so a reader of the output can
        // count on the same keys for an item that lacks some of these values.
        EXPECT_TRUE(parsed[1].contains(field)) << field;
    }

    const auto url = Json::parse(ctl("visible-url h f1").out);
    EXPECT_EQ(url["path"], (DomainStorage(Domain("h", "")).userVisibleRoot() / "one.txt").string());
    const auto found = Json::parse(ctl("identifier-for " + url["path"].get<std::string>()).out);
    EXPECT_EQ(found["identifier"], "f1");
    EXPECT_EQ(found["domain"], "h");

    const auto disconnected = ctl("domain disconnect h --reason Disconnected --temporary");
    ASSERT_EQ(disconnected.status, 0) << disconnected.err;
    EXPECT_EQ(Json::parse(disconnected.out)["temporary"], true);
    EXPECT_EQ(Json::parse(ctl("domain reconnect h").out)["disconnected"], false);
    EXPECT_EQ(Json::parse(ctl("domain list").out)["identifier"], "h");

    // Failures keep to one form: exit status 1, nothing on standard output, and on standard error
    // a line with the error's domain and code. Faulty arguments are reported in the same way as
    // errors from the service.
    const struct {
        const char* arguments;
        const char* errorLine;
    } failures[] = {
        {"evict h missing", "error: NSFileProviderErrorDomain -1005: "},
        {"visible-url nope f1", "error: NSFileProviderErrorDomain -2001: "},
        {"identifier-for /tmp", "error: NSCocoaErrorDomain 4: "},
        {"domain bogus", "error: NSPOSIXErrorDomain 22: "},
        {"domain add", "error: NSPOSIXErrorDomain 22: "},
        {"signal h a b", "error: NSPOSIXErrorDomain 22: "},
        {"domain remove h --everything", "error: NSPOSIXErrorDomain 22: "},
    };
    for (const auto& failure : failures) {
        const auto run = ctl(failure.arguments);
        EXPECT_EQ(run.status, 1) << failure.arguments;
        EXPECT_TRUE(run.err.starts_with(failure.errorLine)) << failure.arguments << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << failure.arguments;
    }

    const auto removed = ctl("domain remove h");
    ASSERT_EQ(removed.status, 0) << removed.err;
    // The domain had no dirty items, so nothing was preserved and the path is null.
    EXPECT_EQ(Json::parse(removed.out)["preserved"], nullptr);
    EXPECT_TRUE(ctl("domain list").out.empty());
}

TEST_F(ServiceCtlTest, ADomainThatCannotBeAddedLeavesNothingBehind) {
    const auto backends = home_.root() / "backends.json";
    // Lists the one environment that can be chosen here. "nowhere.example" is not in it, and its
    // case leaves out --extension, so that the domain is checked against this list and not given
    // to the scripted plug-in.
    std::ofstream(backends) << R"({"local": {"domain": "127.0.0.1:1"}})";
    ::setenv("ORVANE_BACKENDS_FILE", backends.c_str(), 1);
    const std::string scripted = std::string("--extension ") + SCRIPTED_PLUGIN_PATH + " ";
    // A name of 300 characters is longer than the 255 bytes a file name may have on common Linux
    // file systems. The shell's printf makes a byte that cannot occur in UTF-8.
    const struct {
        std::string arguments;
        std::string errorLine;
    } refused[] = {
        {scripted + "domain add " + std::string(300, 'h'), "error: NSPOSIXErrorDomain 36: "},
        {scripted + "domain add $(printf 'bad\\377')", "error: NSPOSIXErrorDomain 84: "},
        {"domain add nowhere.example", "error: NSPOSIXErrorDomain 22: nowhere.example is not one of the configured "
                                       "environments (" + backends.string() + ")"},
    };
    for (const auto& c : refused) {
        const auto run = ctl(c.arguments);
        EXPECT_EQ(run.status, 1) << c.arguments;
        EXPECT_TRUE(run.err.starts_with(c.errorLine)) << c.arguments << ": " << run.err;
        // Asked after each refusal, since a domain that was stored before the failure showed would
        // turn up here.
        const auto listed = ctl("domain list");
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_TRUE(listed.out.empty()) << c.arguments << ": " << listed.out;
    }
    // What can be added still is, and remove-all removes it.
    ASSERT_EQ(ctl(scripted + "domain add h").status, 0);
    const auto all = ctl("domain remove-all");
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(Json::parse(all.out)["identifier"], "h");
    ::unsetenv("ORVANE_BACKENDS_FILE");
}

TEST_F(ServiceCtlTest, ASignalFailsWhenThePassItWaitedForFailed) {
    const Json answering = {{"items", {item("f1", "one.txt")}}, {"current", "a1"}, {"changes", {{"a1", {{"next", "a1"}}}}}};
    Json failing = answering;
    // More failures than the test can use up, so the extension stays unreachable until the script
    // is replaced.
    failing["unreachable"] = 1000000;
    script("h", failing);
    // Adding the domain succeeds although its first pass cannot: an extension that is unreachable
    // for now is no reason to refuse the domain.
    ASSERT_EQ(ctl(std::string("--extension ") + SCRIPTED_PLUGIN_PATH + " domain add h").status, 0);
    // The signal waits for its pass and reports how that ended. Answering with success as soon as
    // the signal was received would hide the failure from a caller.
    const auto failed = ctl("signal h");
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.out.empty()) << failed.out;
    EXPECT_TRUE(failed.err.starts_with("error: NSFileProviderErrorDomain -1004: The pass the signal asked for failed"))
        << failed.err;
    // Once the extension answers again, so does the signal.
    script("h", answering);
    const auto answered = ctl("signal h");
    EXPECT_EQ(answered.status, 0) << answered.err;
    EXPECT_EQ(Json::parse(answered.out), (Json{{"domain", "h"}, {"signalled", kWorkingSet}}));
}

TEST_F(ServiceCtlTest, AServiceProgramThatCannotStartFailsAtOnce) {
    const auto notExecutable = home_.root() / "not-executable";
    // A stream creates its file without the permission to execute it. The next program gets that
    // permission explicitly, so it does start, but ends before it opens a socket.
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    const auto endsAtOnce = home_.root() / "ends-at-once";
    std::ofstream(endsAtOnce) << "#!/bin/sh\nexit 3\n";
    std::filesystem::permissions(endsAtOnce, std::filesystem::perms::owner_all);
    // Three ways to fail at different points: no such program, a program that may not be run, and
    // one that runs but ends too soon. Each message has to name its own cause.
    const struct {
        std::string program;
        std::string says;
    } cases[] = {
        {(home_.root() / "missing").string(), "cannot be started: No such file or directory"},
        {notExecutable.string(), "cannot be started: Permission denied"},
        {endsAtOnce.string(), "ended before it listened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        ::setenv("ORVANE_FILEPROVIDERD", c.program.c_str(), 1);
        const auto started = std::chrono::steady_clock::now();
        const auto run = ctl("domain list");
        // The bound separates noticing that the program has ended from waiting in vain for its
        // socket to appear.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.err.starts_with("error: NSFileProviderErrorDomain -2001: ")) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    ::setenv("ORVANE_FILEPROVIDERD", FILEPROVIDERD_PATH, 1);
    // With the real program named again the same command works, so the failed starts left nothing
    // behind that stands in the way.
    EXPECT_EQ(ctl("domain list").status, 0);
}

TEST_F(LocalChangesTest, RemovingAllDomainsRemovesEveryOneItCanAndSaysWhichItCouldNot) {
    script("a", {{"items", {item("f1", "one.txt")}}, {"current", "a1"}, {"changes", {{"a1", {{"next", "a1"}}}}},
                 {"modify_refused", true}});
    script("b", {{"items", Json::array()}, {"current", "b1"}, {"changes", {{"b1", {{"next", "b1"}}}}}});
    add("a");
    add("b");
    // a's dirty contents cannot be kept: a stays.
    service().keepLocalChange("a", ItemIdentifier("f1"), localFile("edit"));
    waitForHandovers("a");
    // A plain file now stands where the directory for preserved contents belongs, so nothing can
    // be stored below it. Removing a has to fail, or its unsent edit would be lost.
    std::ofstream(DomainStorage::storageRoot() / ".Preserved") << "in the way";
    // The error is raised after the other domains have been dealt with: a comes first and fails,
    // and b must be gone all the same.
    EXPECT_THROW(service().removeAllDomains(), foundation::Error);
    const auto left = service().domains();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].identifier(), "a");
}

}  // namespace
}  // namespace fileprovider
