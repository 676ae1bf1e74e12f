// The extension as the system drives it, against the service emulator.
//
// Each test has its own environment (folders, session bus, keyring), its own
// emulator with the demonstration seed, and signs in with fileproviderctl the
// way the host would before it adds the domain.  The extension is then made
// in this process, as the system makes it: through the plug-in factory, or
// directly for the tests that look at its own types.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Common/AppLog.h"
#include "Common/SharedContainerDefaults.h"
#include "IntegrationSupport.h"
#include "OrvaneFileProvider/Enumerator/ItemEnumerator.h"
#include "OrvaneFileProvider/Extension.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/System/ExtensionHost.h"
#include "Platform/FileProvider/System/LocalSystem.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/UserDefaults.h"

namespace orvane {
namespace {

using fileprovider::ItemIdentifier;
using namespace std::chrono_literals;

// One answer of an item operation, with how often the system was called.
struct LookupAnswer {
    // Guards the fields below, which the completion may write from another thread than the test's.
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    fileprovider::ItemPointer item;
    fileprovider::OptionalError error;

    // Captures this object by its bare address, so the LookupAnswer must stay alive for as long as
    // an answer may come. Each call stores its result over the last one and raises the count.
    fileprovider::ItemCompletion completion() {
        return [this](fileprovider::ItemPointer answeredItem, fileprovider::OptionalError answeredError) {
            std::lock_guard lock(mutex);
            ++calls;
            item = std::move(answeredItem);
            error = std::move(answeredError);
            changed.notify_all();
        };
    }
    // Returns at once if the answer is already there, and false if none came within the timeout.
    bool waitForCall(std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return calls > 0; });
    }
};

class ExtensionIntegrationTest : public testing::EmulatorTest {
protected:
    // The host serves as the domain's identifier, and start-up refuses a domain whose identifier
    // is not a known environment, as a test further down shows.
    fileprovider::Domain domain() const { return fileprovider::Domain(host(), "Orvane"); }

    // Requests the emulator received for paths beginning with `prefix`.
    int requestsFor(const std::string& prefix) const {
        const auto [status, body] = emulator_->admin("GET", "/requests");
        int count = 0;
        for (const auto& request : nlohmann::json::parse(body)) {
            // rfind with position 0 can match only at the start, so this is a test for the prefix:
            // "/api/v1/items" counts "/api/v1/items/0" but not a path that has it further in. An
            // entry without a path reads as empty and is not counted for a non-empty prefix.
            if (request.value("path", "").rfind(prefix, 0) == 0) ++count;
        }
        return count;
    }

};

TEST_F(ExtensionIntegrationTest, LookupOfTheContainersTheOwnFolderAndServiceItems) {
    signIn();
    // The host gets the path of the built plug-in, so this test goes through the factory and not
    // through the Extension type.
    fileprovider::ExtensionHost host(domain(), EXTENSION_PLUGIN_PATH);
    // Signing in has made requests of its own; they are dropped so that the counts below start
    // from zero.
    emulator_->admin("DELETE", "/requests");

    // The root and the trash are answered before the progress is returned,
    // without a request.
    for (const auto& container : {ItemIdentifier::rootContainer(), ItemIdentifier::trashContainer()}) {
        LookupAnswer answer;
        const auto progress = host.extension().item(container, fileprovider::Request(), answer.completion());
        // Looked at without waiting, since the answer has to be there when the call returns. The
        // cancellation that follows must not add a second one.
        EXPECT_EQ(answer.calls, 1) << container;
        progress->cancel();
        EXPECT_EQ(answer.calls, 1) << container;
        if (container == ItemIdentifier::rootContainer()) {
            ASSERT_TRUE(answer.item);
            EXPECT_EQ(answer.item->itemIdentifier(), ItemIdentifier::rootContainer());
            EXPECT_EQ(answer.item->contentType(), fileprovider::ContentType::folder());
        } else {
            ASSERT_TRUE(answer.error);
            // The trash is a container the extension knows, and yet its lookup ends in an error.
            EXPECT_EQ(*answer.error, fileprovider::fileProviderError(fileprovider::kErrorNoSuchItem));
        }
    }
    // (The extension's start-up token refresh may arrive at any time: only
    // item requests count.)
    EXPECT_EQ(requestsFor("/api/v1/items"), 0);
    EXPECT_EQ(requestsFor("/api/v1/my_folder"), 0);

    // "01" is asked for with the own-folder request alone.
    const auto myFolder = host.item(ItemIdentifier("01"));
    // A failed lookup by the host throws, as the next tests rely on, so an item that was returned
    // needs no separate check for an error.
    EXPECT_EQ(myFolder->itemIdentifier(), ItemIdentifier("01"));
    EXPECT_EQ(myFolder->parentItemIdentifier(), ItemIdentifier::rootContainer());
    EXPECT_EQ(myFolder->contentType(), fileprovider::ContentType::folder());
    // Has to stand before the lookups below, which do ask for single items and would raise this
    // count.
    EXPECT_EQ(requestsFor("/api/v1/items/"), 0);

    // A service item, under its volume.
    const std::string readme = identifierOf("README.txt");
    const std::string sales = identifierOf("Sales");
    ASSERT_FALSE(readme.empty());
    const auto item = host.item(ItemIdentifier(readme));
    EXPECT_EQ(item->filename(), "README.txt");
    EXPECT_EQ(item->parentItemIdentifier(), ItemIdentifier(sales));
    EXPECT_EQ(item->documentSize(), 32);
    EXPECT_EQ(item->contentType(), fileprovider::ContentType::item());
    // The capabilities are optional; the test stops here if there are none, before they are
    // dereferenced.
    ASSERT_TRUE(item->capabilities());
    EXPECT_TRUE(item->capabilities()->contains(fileprovider::ItemCapability::allowsReading));

    // A volume is asked for like any other item but hangs directly under the root, while the file
    // above names the volume as its parent.
    const auto volume = host.item(ItemIdentifier(sales));
    EXPECT_EQ(volume->parentItemIdentifier(), ItemIdentifier::rootContainer());
    // Compared as a whole vector, so the order of the two decorations counts as well as their
    // names.
    EXPECT_EQ(volume->decorations(), (std::vector<std::string>{"com.halvendor.orvane.macos.fileprovider.projectFolder",
                                                               "com.halvendor.orvane.macos.fileprovider.projectWithEditor"}));
}

TEST_F(ExtensionIntegrationTest, MissingItemsAndRawContainerNamesGoToTheService) {
    signIn();
    fileprovider::ExtensionHost host(domain(), EXTENSION_PLUGIN_PATH);
    // "0" and "X" as raw strings are not the system's containers, and the
    // working set is not special to a lookup: the service is asked, and has
    // no such items.
    for (const auto& identifier : {ItemIdentifier("0"), ItemIdentifier("X"), ItemIdentifier("no-such-item"),
                                   ItemIdentifier::workingSet()}) {
        // The host reports a failed lookup by throwing, so reaching the line after the call is
        // itself the failure.
        try {
            host.item(identifier);
            ADD_FAILURE() << identifier;
        } catch (const foundation::Error& error) {
            // The expected error is built from the identifier in hand, so each of the four has to
            // be answered with its own item and not with a shared one.
            EXPECT_EQ(error, fileprovider::errorForNonExistentItem(identifier)) << identifier;
        }
    }
    // (At least once: a call may be sent again after a token refresh.)
    EXPECT_GE(requestsFor("/api/v1/items/0"), 1);
    EXPECT_GE(requestsFor("/api/v1/items/X"), 1);
}

// Three statuses for the three kinds of mapped outcome, sent as real answers of the service, so
// the way from the connection through the extension to the host is covered and not the mapping
// alone.
TEST_F(ExtensionIntegrationTest, ServiceFailuresAreMapped) {
    signIn();
    fileprovider::ExtensionHost host(domain(), EXTENSION_PLUGIN_PATH);
    const std::string readme = identifierOf("README.txt");
    struct Case {
        int status;
        foundation::Error expected;
    };
    const Case cases[] = {
        {403, foundation::Error(foundation::NSCocoaErrorDomain, 257)},
        {410, fileprovider::errorForNonExistentItem(ItemIdentifier(readme))},
        {503, fileprovider::fileProviderError(fileprovider::kErrorServerUnreachable)},
    };
    for (const auto& c : cases) {
        // More failures than the connection's retries can use up.
        emulator_->admin("POST", "/faults",
                         nlohmann::json{{"method", "GET"}, {"pathPrefix", "/api/v1/items/" + readme},
                                        {"count", 20}, {"action", "status"}, {"status", c.status}}
                             .dump());
        try {
            host.item(ItemIdentifier(readme));
            ADD_FAILURE() << c.status;
        } catch (const foundation::Error& error) {
            EXPECT_EQ(error, c.expected) << c.status;
        }
        // Removes the faults that were not used up, which would otherwise answer the next status's
        // lookup.
        emulator_->admin("DELETE", "/faults");
    }
}

// The extension made in this process, with this process's system.
class DirectExtensionTest : public ExtensionIntegrationTest {
protected:
    // The system connection is installed before the extension is constructed, because start-up
    // already needs the manager: without one the new extension refuses its operations.
    std::shared_ptr<Extension> make(const fileprovider::Domain& domain, bool withSystem = true) {
        if (withSystem) {
            fileprovider::Manager::installSystemConnection(std::make_shared<fileprovider::LocalSystem>(domain));
        } else {
            // Clears what an earlier call may have installed, so that there really is no system in
            // this case.
            fileprovider::Manager::installSystemConnection(nullptr);
        }
        return std::make_shared<Extension>(domain);
    }
    // The connection belongs to the process and not to the fixture, so it would stay in place for
    // the next test.
    void TearDown() override { fileprovider::Manager::installSystemConnection(nullptr); }
};

TEST_F(DirectExtensionTest, CancellingALookupAnswersOnceWithUserCancelled) {
    signIn();
    LogCapture log;
    const auto extension = make(domain());
    const std::string readme = identifierOf("README.txt");
    // Holds the lookup for 1500 ms, long enough for the cancellation to come first.
    emulator_->admin("POST", "/faults",
                     nlohmann::json{{"pathPrefix", "/api/v1/items/" + readme}, {"action", "delay"}, {"delayMs", 1500}}
                         .dump());
    LookupAnswer answer;
    const auto progress = extension->item(ItemIdentifier(readme), fileprovider::Request(), answer.completion());
    // Gives the request time to leave before it is cancelled.
    std::this_thread::sleep_for(200ms);
    progress->cancel();
    // Limited to one second on purpose: 200 ms and 1000 ms end before the delay of 1500 ms does,
    // so an answer in this time comes from the cancellation and not from the service.
    ASSERT_TRUE(answer.waitForCall(1s));
    {
        // The lock is held for this block alone. Kept longer, it would block a second completion
        // that wrongly arrived during the wait below, instead of letting it be counted.
        std::lock_guard lock(answer.mutex);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_FALSE(answer.item);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(*answer.error, foundation::Error(foundation::NSCocoaErrorDomain, 3072));
    }
    EXPECT_TRUE(log.contains("Cancel: " + readme));
    // The request's later answer is dropped, and said to be.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Ends with the line or with the deadline; the check after the loop tells which of the two it
    // was.
    while (!log.contains("completion suppressed (already fired): id=" + readme) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(log.contains("completion suppressed (already fired): id=" + readme));
    // Counted only after the late answer has been dealt with, when a second call would already
    // show.
    std::lock_guard lock(answer.mutex);
    EXPECT_EQ(answer.calls, 1);
}

// Covers a cancellation that comes too late, first while the extension lives and then after it is
// gone.
TEST_F(DirectExtensionTest, CancellingAfterTheAnswerChangesNothing) {
    signIn();
    LogCapture log;
    auto extension = make(domain());
    LookupAnswer answer;
    const auto progress = extension->item(ItemIdentifier("01"), fileprovider::Request(), answer.completion());
    ASSERT_TRUE(answer.waitForCall());
    progress->cancel();
    {
        std::lock_guard lock(answer.mutex);
        EXPECT_EQ(answer.calls, 1);
        ASSERT_TRUE(answer.item);
        EXPECT_FALSE(answer.error);
    }
    // The lookup is already answered, so this line can only come from the cancellation trying to
    // answer again.
    EXPECT_TRUE(log.contains("completion suppressed (already fired): id=01"));

    // The system may keep a progress after it let the extension go: its
    // cancellation still says so, and leaves out only the suppression line.
    LookupAnswer later;
    // Uses an answer of its own, so that its count does not mix with the first lookup's.
    const auto kept = extension->item(ItemIdentifier("01"), fileprovider::Request(), later.completion());
    ASSERT_TRUE(later.waitForCall());
    // Shows whether the extension really goes away: a progress that owned it would keep this
    // pointer from expiring.
    const std::weak_ptr<Extension> gone = extension;
    extension.reset();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!gone.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(gone.expired());
    // The first cancellation has logged both of the lines looked for below, so they have to be
    // cleared before the second one.
    log.clear();
    kept->cancel();
    EXPECT_TRUE(log.contains("Cancel: 01"));
    EXPECT_FALSE(log.contains("completion suppressed"));
    std::lock_guard lock(later.mutex);
    EXPECT_EQ(later.calls, 1);
}

TEST_F(DirectExtensionTest, EnumeratorsByContainer) {
    signIn();
    const auto extension = make(domain());
    // An extension that refuses throws for any container here, so a failed start-up is ruled out
    // first.
    ASSERT_FALSE(extension->refusal());
    const fileprovider::Request request;

    const auto workingSet = extension->enumerator(ItemIdentifier::workingSet(), request);
    // The pointer form of the cast gives null for another type, which the check can report; the
    // reference form used after it would throw.
    ASSERT_TRUE(dynamic_cast<WorkingSetEnumerator*>(workingSet.get()));
    // The working set and the root both enumerate the root folder, so the type is the only thing
    // here that tells them apart.
    EXPECT_EQ(dynamic_cast<ItemEnumerator&>(*workingSet).enumeratedItemIdentifier(), OrvaneItemIdentifier::root);

    const auto root = extension->enumerator(ItemIdentifier::rootContainer(), request);
    EXPECT_FALSE(dynamic_cast<WorkingSetEnumerator*>(root.get()));
    EXPECT_EQ(dynamic_cast<ItemEnumerator&>(*root).enumeratedItemIdentifier(), OrvaneItemIdentifier::root);

    const auto folder = extension->enumerator(ItemIdentifier("01"), request);
    EXPECT_EQ(dynamic_cast<ItemEnumerator&>(*folder).enumeratedItemIdentifier(), OrvaneItemIdentifier::myFolder);
    // The enumerator reaches the anchor through the extension itself and not through a copy, so
    // both see the same value.
    EXPECT_EQ(dynamic_cast<ItemEnumerator&>(*folder).anchorHolder().get(), extension.get());

    // An enumerator is returned directly, without a completion, so the refusal has to arrive as an
    // exception.
    try {
        extension->enumerator(ItemIdentifier::trashContainer(), request);
        ADD_FAILURE() << "an enumerator for the trash";
    } catch (const foundation::Error& error) {
        EXPECT_EQ(error, fileprovider::fileProviderError(fileprovider::kErrorNoSuchItem));
    }
}

TEST_F(DirectExtensionTest, TheAnchorOnlyMovesForward) {
    signIn();
    LogCapture log;
    const auto extension = make(domain());
    // Each test has its own environment, so no anchor is stored yet.
    EXPECT_EQ(extension->currentAnchor(), std::nullopt);
    EXPECT_TRUE(log.contains("currentAnchor: nil (will trigger full scan via enumerateItems)"));

    // Whole seconds, so that neither the text in the log nor the stored value loses anything to
    // rounding.
    const Date first = Date(std::chrono::seconds(1'700'000'000));
    extension->update(first);
    EXPECT_TRUE(log.contains("anchor updated: nil -> " + ISO8601String(first)));
    EXPECT_EQ(extension->currentAnchor(), first);

    // An equal date is refused like an earlier one: the anchor has to be strictly newer to be
    // taken.
    for (const Date refused : {first, first - 1s}) {
        log.clear();
        extension->update(refused);
        EXPECT_TRUE(log.contains("anchor update rejected (regression): current=" + ISO8601String(first) +
                                 " incoming=" + ISO8601String(refused)));
        EXPECT_EQ(extension->currentAnchor(), first);
    }
    // The refusals left the old anchor in force, and a date one second after it is accepted.
    extension->update(first + 1s);
    EXPECT_EQ(extension->currentAnchor(), first + 1s);

    // The anchor lives in the shared defaults, not in the object.
    const auto again = make(domain());
    // The second extension has had no update of its own, so the value can only have come from the
    // store.
    EXPECT_EQ(again->currentAnchor(), first + 1s);

    // A date finer than the store keeps (a clock reading in nanoseconds) is
    // the date that is stored: offering the same date again is refused.
    const Date fine = first + 2s + 400ns;
    again->update(fine);
    const auto stored = again->currentAnchor();
    ASSERT_TRUE(stored);
    log.clear();
    // If the store dropped the 400 ns and the comparison did not, this same date would look 400 ns
    // newer than the stored one and be accepted again and again.
    again->update(fine);
    EXPECT_TRUE(log.contains("anchor update rejected (regression)"));
    EXPECT_FALSE(log.contains("anchor updated: "));
    EXPECT_EQ(again->currentAnchor(), stored);
}

// Each row breaks one condition of start-up and checks that the fault is logged, kept as the
// refusal, and given for a lookup and an enumerator alike.
TEST_F(DirectExtensionTest, FailedStartUpRefusesEveryOperation) {
    struct Case {
        const char* name;
        bool signedIn;
        std::string domainIdentifier;
        bool withSystem;
        std::int64_t code;
        const char* fault;
    };
    // With a user signed in, a missing user cannot be the reason for the refusals below.
    signIn();
    // The row with the host in capitals shows that the identifier is matched exactly, letter case
    // included.
    const Case cases[] = {
        {"unknown host", true, "unknown.invalid", true, fileprovider::kErrorServerUnreachable,
         "is not one of the known environments"},
        {"host in other case", true, "PRODUCTION.INVALID", true, fileprovider::kErrorServerUnreachable,
         "is not one of the known environments"},
        {"no manager", true, host(), false, fileprovider::kErrorServerUnreachable, "Could not get manager"},
    };
    for (const auto& c : cases) {
        // Made before the extension, because the fault is logged while the extension is being
        // constructed.
        LogCapture log;
        const auto extension = make(fileprovider::Domain(c.domainIdentifier, "Orvane"), c.withSystem);
        ASSERT_TRUE(extension->refusal()) << c.name;
        EXPECT_EQ(extension->refusal()->code(), c.code) << c.name;
        EXPECT_TRUE(log.contains(c.fault)) << c.name;
        LookupAnswer answer;
        // The root is used because a working extension answers it without the service, so an error
        // here can only be the refusal.
        extension->item(ItemIdentifier::rootContainer(), fileprovider::Request(), answer.completion());
        // Read without waiting: a refused lookup is answered before the call returns.
        ASSERT_TRUE(answer.error) << c.name;
        EXPECT_EQ(answer.error->code(), c.code) << c.name;
        EXPECT_THROW(extension->enumerator(ItemIdentifier::rootContainer(), fileprovider::Request()),
                     foundation::Error);
    }
}

// There is no signIn() here, so the host is known and the system is present, and only the user is
// missing.
TEST_F(DirectExtensionTest, WithoutASignedInUserEverythingIsNotAuthenticated) {
    LogCapture log;
    const auto extension = make(domain());
    ASSERT_TRUE(extension->refusal());
    EXPECT_EQ(*extension->refusal(), fileprovider::fileProviderError(fileprovider::kErrorNotAuthenticated));
    EXPECT_TRUE(log.contains("Could not get current user"));
    // One identifier that is otherwise answered locally and one that needs a request: both get the
    // refusal.
    for (const auto& identifier : {ItemIdentifier::rootContainer(), ItemIdentifier("01")}) {
        LookupAnswer answer;
        extension->item(identifier, fileprovider::Request(), answer.completion());
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->code(), fileprovider::kErrorNotAuthenticated);
    }
    try {
        extension->enumerator(ItemIdentifier::workingSet(), fileprovider::Request());
        ADD_FAILURE() << "an enumerator while refusing";
    } catch (const foundation::Error& error) {
        EXPECT_EQ(error.code(), fileprovider::kErrorNotAuthenticated);
    }
}

TEST_F(DirectExtensionTest, AnUnreadableSharedStoreIsNoSignedInUser) {
    // Garbage where the shared defaults' database should be, before this
    // process first opens it.
    const auto directory = foundation::UserDefaults::containerDirectory(appGroupIdentifier);
    std::filesystem::create_directories(directory);
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the extension is made.
    std::ofstream(directory / std::string(foundation::UserDefaults::databaseFileName)) << "not a database";
    LogCapture log;
    const auto extension = make(domain());
    ASSERT_TRUE(extension->refusal());
    // The damaged store is treated like one that holds no user; its own error does not reach the
    // system.
    EXPECT_EQ(extension->refusal()->code(), fileprovider::kErrorNotAuthenticated);
    EXPECT_TRUE(log.contains("Could not get current user"));
    // Reading the anchor from the damaged store gives none, the same as for a store that has not
    // been written yet.
    EXPECT_EQ(extension->currentAnchor(), std::nullopt);
    extension->update(Date(std::chrono::seconds(1)));  // logged, not thrown
    EXPECT_TRUE(log.contains("anchor update failed: "));
}

}  // namespace
}  // namespace orvane
