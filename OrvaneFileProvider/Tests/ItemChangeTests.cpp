// Creation, modification and deletion of items through the plug-in, against
// the service emulator, checked on the emulator's side through its admin
// API (the tree it holds and the requests it received).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Common/SharedContainerDefaults.h"
#include "IntegrationSupport.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/Framework/DomainStorage.h"
#include "Platform/FileProvider/System/ExtensionHost.h"
#include "Platform/Foundation/Progress.h"

namespace orvane {
namespace {

using fileprovider::ContentType;
using fileprovider::ItemField;
using fileprovider::ItemFields;
using fileprovider::ItemIdentifier;
using nlohmann::json;
using namespace std::chrono_literals;

// Both parts are empty byte strings. Every modify and delete call below passes this value as the
// version, so none of these tests covers a change that rests on a version the caller knows.
const fileprovider::ItemVersion kNoVersion{fileprovider::Bytes{}, fileprovider::Bytes{}};

// An item as the system proposes it.
class TestItem final : public fileprovider::Item {
public:
    // The modification date is not a parameter: modified_ stays empty unless a test sets it
    // afterwards, as NewFilesAreUploaded does.
    TestItem(std::string identifier, std::string parent, std::string name, std::optional<ContentType> type)
        : identifier_(std::move(identifier)), parent_(std::move(parent)), name_(std::move(name)),
          type_(std::move(type)) {}
    // The system's copy of an item it knows.
    static std::shared_ptr<TestItem> copy(const fileprovider::Item& item) {
        // Identifier, parent, name and content type are taken over; the modification date is not,
        // so a copy answers none even when the original has one.
        return std::make_shared<TestItem>(item.itemIdentifier().rawValue(), item.parentItemIdentifier().rawValue(),
                                          item.filename(), item.contentType());
    }

    ItemIdentifier itemIdentifier() const override { return identifier_; }
    ItemIdentifier parentItemIdentifier() const override { return parent_; }
    std::string filename() const override { return name_; }
    std::optional<ContentType> contentType() const override { return type_; }
    std::optional<fileprovider::Date> contentModificationDate() const override { return modified_; }

    // The fields are open so that a test can turn a copy into a proposal by assigning to one of
    // them. Assigning alone asks for nothing: the set of changed fields passed with the call names
    // what is to be applied.
    ItemIdentifier identifier_;
    ItemIdentifier parent_;
    std::string name_;
    std::optional<ContentType> type_;
    std::optional<fileprovider::Date> modified_;
};

// The one answer of a create or modify call, and how often it came.
struct ChangeAnswer {
    // Guards everything below. The completion may run on another thread than the test, so the
    // fields are read under this lock even after wait() has returned.
    std::mutex mutex;
    std::condition_variable changed;
    // Doubles as the condition wait() looks for and as the check against a second answer: a
    // completion called twice leaves 2 here.
    int calls = 0;
    fileprovider::ItemPointer item;
    ItemFields pending;
    // Starts as true, the value the tests do not expect, so that a check for false passes only
    // when the completion has really set it.
    bool fetch = true;
    fileprovider::OptionalError error;

    // The returned function keeps a pointer to this object, which must therefore outlive the call
    // it is given to. A later answer overwrites the values of an earlier one; only `calls` still
    // tells that there were two.
    fileprovider::ItemChangeCompletion completion() {
        return [this](fileprovider::ItemPointer answered, ItemFields fields, bool shouldFetch,
                      fileprovider::OptionalError failure) {
            std::lock_guard lock(mutex);
            ++calls;
            item = std::move(answered);
            pending = fields;
            fetch = shouldFetch;
            error = std::move(failure);
            // Notified with the lock held. In create() the ChangeAnswer is a local variable, and a
            // waiter that saw `calls` change before this line ran could otherwise return and
            // destroy the condition variable first.
            changed.notify_all();
        };
    }
    void wait() {
        std::unique_lock lock(mutex);
        // The predicate also covers an answer that came before wait() was called. On a timeout the
        // assertion records a fatal failure but leaves only this function; the calling test goes
        // on with the initial values.
        ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return calls > 0; }));
    }
};

class ItemChangeTest : public testing::EmulatorTest {
protected:
    void SetUp() override {
        // The base class comes first: host() reads the port from emulator_, and signIn() needs
        // both the environment and the emulator. The sign-in precedes the host, so the plug-in
        // finds an account when it is loaded.
        EmulatorTest::SetUp();
        signIn();
        host_ = std::make_unique<fileprovider::ExtensionHost>(fileprovider::Domain(host(), "Orvane"),
                                                              EXTENSION_PLUGIN_PATH);
    }

    // The system's side of the plug-in. Its own deleteItem and modifyItem return the result or
    // throw a foundation::Error; system().extension() gives the plain calls instead, with a
    // completion and a Progress, for tests that need those.
    fileprovider::ExtensionHost& system() { return *host_; }

    // Reads the tree anew at each call, so a check made after an operation sees the emulator's
    // present state and not an earlier copy. A body that is not JSON throws and ends the test.
    json items() const { return json::parse(emulator_->admin("GET", "/items").second); }
    // The emulator's item with this identifier; null when it has none.
    json itemWithIdentifier(const std::string& id) const {
        for (const auto& item : items()) {
            if (item.at("id") == id) return item;
        }
        // Becomes a JSON null. Callers that expect an absent item test is_null(); the others call
        // at() on the result directly, which throws on null and so fails the test.
        return nullptr;
    }
    // Hides the base class's function of the same name and reads the admin API instead. The first
    // item with the name wins, so it suits names that are unique in the seed. An unknown name
    // records a failure and answers "", without ending the test.
    std::string identifierOf(const std::string& name) const {
        for (const auto& item : items()) {
            if (item.at("name") == name) return item.at("id").get<std::string>();
        }
        ADD_FAILURE() << "no item " << name;
        return "";
    }
    // Called just before the operation under test, so that the counts that follow can be compared
    // with absolute numbers such as 0 or 1.
    void forgetRequests() const { emulator_->admin("DELETE", "/requests"); }
    // The requests received of this method whose path begins with `prefix`.
    // A request answered 401 does not count: the extension's start-up token
    // refresh may replace the token a request was sent with, and the
    // connection then sends it again with the new one.
    std::vector<json> requests(const std::string& method, const std::string& prefix) const {
        std::vector<json> found;
        for (const auto& request : json::parse(emulator_->admin("GET", "/requests").second)) {
            if (request.at("status") == 401) continue;
            // rfind with position 0 can match at the very start only, which makes it a begins-with
            // test. Longer paths match too: the prefix "/api/v1/uploads" also finds
            // "/api/v1/uploads/complete", so a test that means one step must name the full path.
            if (request.at("method") == method && request.at("path").get<std::string>().rfind(prefix, 0) == 0) {
                found.push_back(request);
            }
        }
        return found;
    }
    // Requests of the web API other than the token refresh (which the
    // extension's start-up sends at any time) and those answered 401 (see
    // above); `changesOnly`: other than lookups too.
    int apiRequests(bool changesOnly = false) const {
        int count = 0;
        for (const auto& request : json::parse(emulator_->admin("GET", "/requests").second)) {
            const std::string path = request.at("path");
            // Only paths below /api/v1/ are counted. The parts of an upload go to
            // /storage/uploads/ and do not show up here; a test that cares about them uses
            // requests() with that prefix.
            if (path.rfind("/api/v1/", 0) != 0 || path.rfind("/api/v1/oauth", 0) == 0) continue;
            if (request.at("status") == 401) continue;
            // With `changesOnly` a deletion that fetches the item and then gives up counts 0,
            // while without it the same deletion counts 1.
            if (changesOnly && request.at("method") == "GET") continue;
            ++count;
        }
        return count;
    }
    int changeRequests() const { return apiRequests(true); }
    // A fault is a JSON object that says which requests it hits (method, pathPrefix, count) and
    // what happens to them (action, with status, body or delayMs). A fault the emulator does not
    // accept fails here rather than as a puzzling result later.
    void arm(const json& fault) const {
        ASSERT_EQ(emulator_->admin("POST", "/faults", fault.dump()).first, 201);
    }

    // The system's copy of a service item, its folders known to the system.
    std::shared_ptr<TestItem> known(const std::string& id) { return TestItem::copy(*system().locate(ItemIdentifier(id))); }

    // A member of the derived class, so it is destroyed before emulator_ and environment_ of the
    // base class: the plug-in goes while the service and the folders it works with are still
    // there. A test may also replace it to get a freshly started extension.
    std::unique_ptr<fileprovider::ExtensionHost> host_;
};

// --- deletion ---------------------------------------------------------------

TEST_F(ItemChangeTest, DeletionTrashesWhatTheRoleAllowsAndRejectsTheRest) {
    struct Case {
        std::string name;
        std::optional<std::string> trashPath;  // the trash request, when one is sent
        std::int64_t code;                      // 0: deleted
    };
    const Case cases[] = {
        {"README.txt", "/api/v1/files/", 0},
        {"Proposals", "/api/v1/folders/", 0},          // a folder, whatever the options say
        {"welcome.txt", std::nullopt, fileprovider::kErrorDeletionRejected},  // a viewer's item
        {"Sales", std::nullopt, fileprovider::kErrorDeletionRejected},        // a volume
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = identifierOf(c.name);
        forgetRequests();
        try {
            system().deleteItem(ItemIdentifier(id), kNoVersion);
            // Reached only when nothing was thrown, so a case that expects a rejection fails here.
            // The other way round, a case with code 0 that does throw fails on the code comparison
            // in the handler.
            EXPECT_EQ(c.code, 0);
        } catch (const foundation::Error& error) {
            EXPECT_EQ(error.domain(), foundation::NSFileProviderErrorDomain);
            EXPECT_EQ(error.code(), c.code);
            // The rejection must carry the identifier of the item, so that the receiver can tell
            // which deletion was refused.
            EXPECT_EQ(error.stringValue(std::string(fileprovider::kItemIdentifierKey)), id);
        }
        // One fetch in both outcomes: whether the item may go is decided from this record, before
        // any trash request is sent.
        EXPECT_EQ(requests("GET", "/api/v1/items/" + id).size(), 1u);
        // Both endpoints are collected before the check, so a folder sent to the files endpoint
        // shows as a wrong path and a request to each endpoint shows as a count of 2.
        auto trashed = requests("POST", "/api/v1/files/");
        for (const auto& folder : requests("POST", "/api/v1/folders/")) trashed.push_back(folder);
        if (c.trashPath) {
            ASSERT_EQ(trashed.size(), 1u) << emulator_->admin("GET", "/requests").second;
            EXPECT_EQ(trashed[0].at("path"), *c.trashPath + id + "/trash");
            // The extra parentheses keep the preprocessor from splitting the macro's arguments at
            // the commas inside the braces. The query values are strings, "true" and not a JSON
            // true.
            EXPECT_EQ(trashed[0].at("query"), (json{{"recursive", "true"}, {"notify", "true"}}));
            EXPECT_TRUE(itemWithIdentifier(id).is_null());
        } else {
            EXPECT_TRUE(trashed.empty());
            // A refused item must still be in the emulator's tree: the error alone would not show
            // that nothing was deleted.
            EXPECT_FALSE(itemWithIdentifier(id).is_null());
        }
    }

    // An item the service does not have: one fetch, the missing-item error,
    // no trash request.  The system's containers are sent as they are.
    for (const auto& missing : {ItemIdentifier("no-such-item"), ItemIdentifier::trashContainer()}) {
        forgetRequests();
        try {
            system().deleteItem(missing, kNoVersion);
            ADD_FAILURE() << missing;
        } catch (const foundation::Error& error) {
            EXPECT_EQ(error, fileprovider::errorForNonExistentItem(missing));
        }
        EXPECT_EQ(requests("GET", "/api/v1/items/" + missing.rawValue()).size(), 1u);
        // The fetch checked above is a GET and is left out of this count, so 0 means that the
        // missing record ended the deletion before anything was changed.
        EXPECT_EQ(changeRequests(), 0);
    }
}

// The faults of the loop cover only the trash path, so the fetch before it succeeds and the
// failure belongs to the second step. That step has one outcome for 503, 404 and a lost connection
// alike; the last part shows that a failing fetch is reported by its own cause.
TEST_F(ItemChangeTest, AFailedTrashRequestIsARejectedDeletionWhateverTheFailure) {
    const std::string id = identifierOf("README.txt");
    for (const json& fault : {json{{"action", "status"}, {"status", 503}}, json{{"action", "status"}, {"status", 404}},
                              json{{"action", "drop"}}}) {
        SCOPED_TRACE(fault.dump());
        // The cases hold only the kind of failure. The path is added to a copy because it contains
        // the item's identifier and the loop variable is const.
        json armed = fault;
        armed["pathPrefix"] = "/api/v1/files/" + id + "/trash";
        armed["count"] = 5;
        arm(armed);
        try {
            system().deleteItem(ItemIdentifier(id), kNoVersion);
            ADD_FAILURE() << "deleted";
        } catch (const foundation::Error& error) {
            EXPECT_EQ(error.code(), fileprovider::kErrorDeletionRejected);
            EXPECT_EQ(error.stringValue(std::string(fileprovider::kItemIdentifierKey)), id);
        }
        // The item is still there, so the rejection agrees with what the service holds.
        EXPECT_FALSE(itemWithIdentifier(id).is_null());
        // (A dropped connection may be opened again by the transfer layer:
        // the fault stays armed until the next case.)
        emulator_->admin("DELETE", "/faults");
    }
    // The fetch's failure is mapped instead.
    arm({{"pathPrefix", "/api/v1/items/" + id}, {"count", 20}, {"action", "status"}, {"status", 403}});
    try {
        system().deleteItem(ItemIdentifier(id), kNoVersion);
        ADD_FAILURE() << "deleted";
    } catch (const foundation::Error& error) {
        // Compared as a whole error, in the Cocoa domain: a refused fetch is a permission problem
        // and not a rejected deletion, although the caller asked for a deletion.
        EXPECT_EQ(error, foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFileReadNoPermissionError));
    }
}

// --- modification -----------------------------------------------------------

TEST_F(ItemChangeTest, RenameAndMoveAreAppliedOneAtATime) {
    const std::string sales = identifierOf("Sales");
    const std::string proposals = identifierOf("Proposals");

    // A rename, of a file and of a folder.
    for (const auto& [name, path] : {std::pair{std::string("README.txt"), std::string("/api/v1/files/")},
                                     std::pair{std::string("Proposals"), std::string("/api/v1/folders/")}}) {
        SCOPED_TRACE(name);
        const std::string id = identifierOf(name);
        // The proposal starts as a copy of the service's record, so the name is the one value in
        // it that differs from what the service holds.
        auto proposed = known(id);
        proposed->name_ = "New " + name;
        forgetRequests();
        // Only the fields named here count as changed. The item returned is the state after the
        // call, and pendingFields lists what the caller must ask for again.
        const auto change = system().modifyItem(proposed, kNoVersion, ItemField::filename, std::nullopt);
        ASSERT_TRUE(change.item);
        EXPECT_EQ(change.item->filename(), "New " + name);
        EXPECT_TRUE(change.pendingFields.isEmpty());
        EXPECT_FALSE(change.shouldFetchContent);
        // Checked on the emulator as well, since the returned item alone could merely echo the
        // proposal.
        EXPECT_EQ(itemWithIdentifier(id).at("name"), "New " + name);
        EXPECT_EQ(requests("PUT", path + id + "/name").size(), 1u);
    }

    // A move.
    const std::string pricing = identifierOf("pricing.csv");
    auto moved = known(pricing);
    moved->parent_ = ItemIdentifier(sales);
    forgetRequests();
    auto change = system().modifyItem(moved, kNoVersion, ItemField::parentItemIdentifier, std::nullopt);
    ASSERT_TRUE(change.item);
    EXPECT_EQ(change.item->parentItemIdentifier(), ItemIdentifier(sales));
    EXPECT_TRUE(change.pendingFields.isEmpty());
    EXPECT_EQ(itemWithIdentifier(pricing).at("parentId"), sales);
    // The move is one request whose path does not contain the item, unlike a rename, so the check
    // is on the number of requests and their query.
    const auto moves = requests("POST", "/api/v1/items/move");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].at("query"), (json{{"keepSharedLinks", "true"}, {"notify", "true"}}));

    // A move and a rename in one call: the move first, the new name comes
    // back pending, and the next call applies it.
    const std::string proposal = identifierOf("proposal-2024.txt");
    auto both = known(proposal);
    both->parent_ = ItemIdentifier(sales);
    both->name_ = "proposal-final.txt";
    // Traced: {parent, filename} goes in, the move is done and {filename} comes back; with
    // {filename} passed in, the rename is done and the empty set comes back. A caller repeats the
    // call until nothing is pending.
    change = system().modifyItem(both, kNoVersion, {ItemField::parentItemIdentifier, ItemField::filename},
                                 std::nullopt);
    ASSERT_TRUE(change.item);
    EXPECT_EQ(change.item->parentItemIdentifier(), ItemIdentifier(sales));
    // Still the old name: the answer shows what the service holds after the move, not what was
    // proposed.
    EXPECT_EQ(change.item->filename(), "proposal-2024.txt");
    EXPECT_EQ(change.pendingFields, ItemFields(ItemField::filename));
    // The same proposal is sent again, with the answered set as the changed fields. Its parent is
    // by now the current one and is no longer listed, so no second move is asked for.
    change = system().modifyItem(both, kNoVersion, change.pendingFields, std::nullopt);
    EXPECT_TRUE(change.pendingFields.isEmpty());
    EXPECT_EQ(itemWithIdentifier(proposal).at("name"), "proposal-final.txt");
    EXPECT_EQ(itemWithIdentifier(proposal).at("parentId"), sales);
    (void)proposals;
}

TEST_F(ItemChangeTest, RefusedModificationsSucceedWithTheFieldsStillPending) {
    const std::string readme = identifierOf("README.txt");
    const std::string drafts = identifierOf("Drafts");
    const auto file = known(readme);
    const auto folder = known(drafts);
    // Copies, because `file` itself serves a case below and the metadata check at the end, and
    // must keep its type, parent and name.
    auto link = TestItem::copy(*file);
    link->type_ = ContentType::symbolicLink();
    auto untyped = TestItem::copy(*file);
    untyped->type_ = std::nullopt;
    auto toTrash = TestItem::copy(*file);
    toTrash->parent_ = ItemIdentifier::trashContainer();
    toTrash->name_ = "thrown away.txt";
    const std::filesystem::path contents = environment_->root() / "new-contents.txt";
    // The stream is a temporary that is destroyed at the end of the statement, which closes the
    // file; its bytes are there before a call reads them.
    std::ofstream(contents) << "new";

    struct Case {
        const char* what;
        std::shared_ptr<TestItem> item;
        ItemFields changed;
        std::optional<std::filesystem::path> contents;
        ItemFields pending;
    };
    // A refused field is dropped from the answer, and the others come back: {contents, filename}
    // on a folder answers {filename}, and {parentItemIdentifier, filename} into the trash answers
    // {filename}. Without a content type nothing comes back: {contents, filename} answers the
    // empty set.
    const Case cases[] = {
        {"no content type", untyped, {ItemField::contents, ItemField::filename}, contents, {}},
        {"contents of a folder", folder, {ItemField::contents, ItemField::filename}, contents, ItemField::filename},
        {"contents of a symbolic link", link, ItemField::contents, contents, {}},
        {"contents without a file", file, {ItemField::contents, ItemField::tagData}, std::nullopt, ItemField::tagData},
        {"into the trash, renamed", toTrash, {ItemField::parentItemIdentifier, ItemField::filename}, std::nullopt,
         ItemField::filename},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        forgetRequests();
        const auto change = system().modifyItem(c.item, kNoVersion, c.changed, c.contents);
        // The very object that was passed in, not a record from the service: these cases are
        // settled without a request, so there is nothing newer to answer.
        EXPECT_EQ(change.item.get(), c.item.get());
        EXPECT_EQ(change.pendingFields, c.pending);
        EXPECT_FALSE(change.shouldFetchContent);
        EXPECT_EQ(apiRequests(), 0);
    }
    EXPECT_EQ(itemWithIdentifier(readme).at("name"), "README.txt");

    // Only metadata the service does not keep: one fetch, nothing pending.
    forgetRequests();
    const auto change = system().modifyItem(file, kNoVersion, {ItemField::lastUsedDate, ItemField::tagData}, std::nullopt);
    ASSERT_TRUE(change.item);
    // A different object this time: the answer is built from the record that the single fetch
    // brought, which is what settles the metadata fields as done.
    EXPECT_NE(change.item.get(), file.get());
    EXPECT_EQ(change.item->filename(), "README.txt");
    EXPECT_TRUE(change.pendingFields.isEmpty());
    EXPECT_EQ(requests("GET", "/api/v1/items/" + readme).size(), 1u);
    EXPECT_EQ(changeRequests(), 0);
}

TEST_F(ItemChangeTest, ModificationErrorsAreMapped) {
    // A viewer may not rename; an item the service does not have.
    auto welcome = known(identifierOf("welcome.txt"));
    welcome->name_ = "hello.txt";
    // Built by hand, since known() copies a record the service has and there is none for this
    // identifier.
    auto missing = std::make_shared<TestItem>("no-such-item", "01", "gone.txt", ContentType::item());
    struct Case {
        std::shared_ptr<TestItem> item;
        ItemFields changed;
        foundation::Error expected;
    };
    // The missing item is tried with a rename and with a move, because the two take different
    // requests and must still end in the same error.
    const Case cases[] = {
        {welcome, ItemField::filename, foundation::Error(foundation::NSCocoaErrorDomain, 257)},
        {missing, ItemField::filename, fileprovider::errorForNonExistentItem(ItemIdentifier("no-such-item"))},
        {missing, ItemField::parentItemIdentifier,
         fileprovider::errorForNonExistentItem(ItemIdentifier("no-such-item"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item->name_);
        try {
            system().modifyItem(c.item, kNoVersion, c.changed, std::nullopt);
            ADD_FAILURE() << "modified";
        } catch (const foundation::Error& error) {
            EXPECT_EQ(error, c.expected);
        }
    }
    // The error must mean that nothing changed: the emulator still has the old name.
    EXPECT_EQ(itemWithIdentifier(welcome->identifier_.rawValue()).at("name"), "welcome.txt");
}

// --- creation ---------------------------------------------------------------

class ItemCreationTest : public ItemChangeTest {
protected:
    // A create call as the system makes it, with its progress.
    struct Created {
        // Three outcomes are told apart by these fields: an item (with the fields still pending),
        // an error, or neither. The last is the quiet end, where nothing was created and the
        // system is not asked to try again.
        fileprovider::ItemPointer item;
        ItemFields pending;
        fileprovider::OptionalError error;
        std::shared_ptr<foundation::Progress> progress;
    };
    // Goes through extension() rather than the host's own calls because the tests need the
    // Progress and the error as a value. It blocks until the completion has come.
    Created create(const std::shared_ptr<TestItem>& item, ItemFields fields,
                   std::optional<std::filesystem::path> contents = std::nullopt,
                   fileprovider::CreateItemOptions options = {}) {
        ChangeAnswer answer;
        auto progress = system().extension().createItem(item, fields, std::move(contents), options,
                                                        fileprovider::Request(), answer.completion());
        answer.wait();
        // wait() has given the lock back by now, so it is taken again to read the answer: a second
        // call of the completion could be writing the same fields.
        std::lock_guard lock(answer.mutex);
        // Holds only when the completion has set it, since the field starts as true. No creation
        // here, failed ones included, may ask for the contents to be fetched.
        EXPECT_FALSE(answer.fetch);
        return {answer.item, answer.pending, answer.error, progress};
    }
    std::shared_ptr<TestItem> newFolder(const std::string& parent, const std::string& name) {
        // The parent is located first so that the system knows it, as it would before creating
        // something in it; the root needs no locating. This may send lookups of its own, so tests
        // that count all requests build the item before they call forgetRequests().
        if (parent != std::string(fileprovider::kRootContainerRawValue)) system().locate(ItemIdentifier(parent));
        return std::make_shared<TestItem>("new-item", parent, name, ContentType::folder());
    }
    std::shared_ptr<TestItem> newFile(const std::string& parent, const std::string& name,
                                      std::optional<ContentType> type = ContentType::data()) {
        if (parent != std::string(fileprovider::kRootContainerRawValue)) system().locate(ItemIdentifier(parent));
        // "new-item" is only a placeholder identifier, the same for each template. The item's real
        // identifier is the one in the answer.
        return std::make_shared<TestItem>("new-item", parent, name, std::move(type));
    }
    std::filesystem::path localFile(const std::string& name, const std::string& bytes) {
        const auto path = environment_->root() / name;
        // An existing file of that name is replaced, so a loop can use one name for all its cases.
        // Binary mode keeps the size equal to bytes.size(), which the upload tests compare.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static const foundation::Error& unreachable() {
        static const auto error = fileprovider::fileProviderError(fileprovider::kErrorServerUnreachable);
        return error;
    }
};

TEST_F(ItemCreationTest, FoldersAreCreatedInNFCAndDuplicatesResolved) {
    // A new folder, its name typed in decomposed form.
    const std::string decomposed = "Re\u0301sume\u0301s";
    // The same text as `decomposed`, but "e" followed by U+0301 is one character here, U+00E9: 7
    // code points instead of 9, and 9 bytes in UTF-8 instead of 11. A plain string comparison
    // therefore tells whether the name was composed.
    const std::string composed = "R\u00e9sum\u00e9s";
    auto created = create(newFolder("01", decomposed), {ItemField::filename, ItemField::parentItemIdentifier});
    ASSERT_FALSE(created.error) << created.error->localizedDescription();
    ASSERT_TRUE(created.item);
    EXPECT_EQ(created.item->filename(), composed);
    EXPECT_EQ(created.item->parentItemIdentifier(), ItemIdentifier("01"));
    EXPECT_EQ(created.item->contentType(), ContentType::folder());
    EXPECT_TRUE(created.pending.isEmpty());
    // The completed count tells the two successes apart: 100 when the folder was created, and 0
    // below when an existing one was found.
    EXPECT_EQ(created.progress->completedUnitCount(), 100);
    const json stored = itemWithIdentifier(created.item->itemIdentifier().rawValue());
    EXPECT_EQ(stored.at("name"), composed);
    EXPECT_EQ(stored.at("parentId"), "01");

    // The name exists already in that folder: the existing folder is the
    // answer, and nothing was created.
    const std::string drafts = identifierOf("Drafts");
    // Taken after the first creation, so that folder is included. The same number must hold to the
    // end of the test, through the duplicate and both conflicts.
    const auto before = items().size();
    created = create(newFolder("01", "Drafts"), ItemField::filename);
    ASSERT_FALSE(created.error);
    ASSERT_TRUE(created.item);
    EXPECT_EQ(created.item->itemIdentifier(), ItemIdentifier(drafts));
    EXPECT_EQ(created.progress->completedUnitCount(), 0);
    EXPECT_EQ(items().size(), before);

    // The existing item is a file, or (as the service says) in another
    // folder: not the folder asked for.
    created = create(newFolder("01", "todo.txt"), ItemField::filename);
    // A name conflict with something that cannot stand for the folder is an error and not a quiet
    // end; the same goes for the conflict prepared next.
    EXPECT_EQ(created.error, unreachable());
    EXPECT_FALSE(created.item);
    // The emulator is made to answer the creation with a conflict that names a folder lying
    // elsewhere. The extension must compare that folder's parent with the one asked for and not
    // take the identifier on trust.
    arm({{"method", "POST"}, {"pathPrefix", "/api/v1/folders"}, {"action", "status"}, {"status", 409},
         {"body", {{"code", "name_conflict"}, {"info", {{"name", "Proposals"}, {"id", identifierOf("Proposals")}}}}}});
    created = create(newFolder("01", "Proposals"), ItemField::filename);
    EXPECT_EQ(created.error, unreachable());
    EXPECT_EQ(items().size(), before);
}

TEST_F(ItemCreationTest, TemplatesThatAreNotCreatedEndQuietly) {
    const std::string handbook = identifierOf("Handbook");
    const auto contents = localFile("a.txt", "a");
    const std::string root(fileprovider::kRootContainerRawValue);
    struct Case {
        const char* what;
        std::shared_ptr<TestItem> item;
        fileprovider::CreateItemOptions options;
        bool lookupOnly;  // the role lookup is the one request
    };
    // The first four are settled from the template and the options alone, without a request. The
    // last two need the role in the parent's volume first, so they cost one lookup. The items are
    // built here, before the loop clears the request list, so locating their parents is not
    // counted.
    const Case cases[] = {
        {"may already exist, under the root", newFolder(root, "Sales"),
         fileprovider::CreateItemOption::mayAlreadyExist, false},
        {"may already exist, elsewhere", newFile("01", "todo.txt"), fileprovider::CreateItemOption::mayAlreadyExist,
         false},
        {"a symbolic link", newFile("01", "link", ContentType::symbolicLink()), {}, false},
        {"an alias", newFile("01", "alias", ContentType::aliasFile()), {}, false},
        {"a viewer's folder", newFolder(handbook, "Mine"), {}, true},
        {"a file into a viewer's folder", newFile(handbook, "mine.txt"), {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        forgetRequests();
        // Each case, folders too, gets the same contents and the same fields, so a quiet end
        // cannot be due to something missing from the call.
        const auto created = create(c.item, {ItemField::contents, ItemField::filename}, contents, c.options);
        EXPECT_FALSE(created.item);
        EXPECT_FALSE(created.error) << created.error->localizedDescription();
        EXPECT_TRUE(created.pending.isEmpty());
        EXPECT_EQ(changeRequests(), 0);
        // No request below the folders path either: the upload's pre-flight, a GET of .../knock,
        // lies there and must not be sent for a file the role already rules out.
        EXPECT_TRUE(requests("GET", "/api/v1/folders/").empty());
        EXPECT_EQ(requests("GET", "/api/v1/items/").size(), c.lookupOnly ? 1u : 0u);
    }

    // A file without contents among its fields: the template comes back
    // with its fields pending.
    forgetRequests();
    const auto file = newFile("01", "later.txt");
    // A path is passed but ItemField::contents is not listed: the fields decide, not the presence
    // of a file. No upload starts, and both given fields come back as pending.
    auto created = create(file, {ItemField::filename, ItemField::creationDate}, contents);
    EXPECT_EQ(created.item.get(), file.get());
    EXPECT_EQ(created.pending, (ItemFields{ItemField::filename, ItemField::creationDate}));
    EXPECT_FALSE(created.error);
    EXPECT_EQ(requests("GET", "/api/v1/items/01").size(), 1u);  // the role, from the parent's own record
    EXPECT_EQ(changeRequests(), 0);

    // Nothing can be created at the root: no volume holds it.
    created = create(newFolder(root, "New volume"), ItemField::filename);
    // An error rather than a quiet end, in contrast to the folder under the root above, which
    // carried the option that it may already exist.
    EXPECT_EQ(created.error, unreachable());
}

TEST_F(ItemCreationTest, ThePreFlightDecidesWhetherAFileIsUploaded) {
    const std::string contentsText = "twelve bytes";
    const auto contents = localFile("n.txt", contentsText);
    // Refusals of the service end quietly; failures on the way are reported
    // so the system tries again.
    struct Case {
        json fault;
        bool quiet;
    };
    // The line does not run between 4xx and 5xx: 408 and 429 are reported like 503 and a lost
    // connection, because a later attempt may succeed, while 403 and 413 would be answered the
    // same way again.
    const Case cases[] = {
        {{{"action", "status"}, {"status", 403}}, true},
        {{{"action", "status"}, {"status", 413}}, true},
        {{{"action", "status"}, {"status", 503}}, false},
        {{{"action", "status"}, {"status", 429}}, false},
        {{{"action", "status"}, {"status", 408}}, false},
        {{{"action", "drop"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        json fault = c.fault;
        fault["pathPrefix"] = "/api/v1/folders/01/knock";
        fault["count"] = 5;
        arm(fault);
        forgetRequests();
        // The name is given as "o" followed by U+0308; the query checked below must carry the
        // composed U+00F6, so the name is normalized before the pre-flight and not only for the
        // upload.
        const auto created = create(newFile("01", "No\u0308te.txt"), ItemField::contents, contents);
        EXPECT_FALSE(created.item);
        EXPECT_TRUE(created.pending.isEmpty());
        if (c.quiet) {
            EXPECT_FALSE(created.error);
        } else {
            EXPECT_EQ(created.error, unreachable());
        }
        const auto knocks = requests("GET", "/api/v1/folders/01/knock");
        ASSERT_FALSE(knocks.empty());
        // Never sent again (a dropped connection may be opened again once
        // by the transfer layer).
        if (c.fault.at("action") == "status") {
            EXPECT_EQ(knocks.size(), 1u);
        }
        // The size is that of the local file, sent as text: "twelve bytes" has 12 characters, so
        // the query holds "12".
        EXPECT_EQ(knocks[0].at("query"),
                  (json{{"name", "N\u00f6te.txt"}, {"size", std::to_string(contentsText.size())}}));
        EXPECT_TRUE(requests("POST", "/api/v1/uploads").empty());
        // The fault was armed for five requests and one or two have used it. Without this the rest
        // would meet the next case, and after the loop they would hide the service's own refusal.
        emulator_->admin("DELETE", "/faults");
    }
    // The service's own refusal: a folder of that name is there.
    forgetRequests();
    // No fault is armed any more: this refusal comes from the emulator itself and must end as
    // quietly as the armed ones.
    const auto created = create(newFile("01", "Drafts"), ItemField::contents, contents);
    EXPECT_FALSE(created.item);
    EXPECT_FALSE(created.error);
    EXPECT_TRUE(requests("POST", "/api/v1/uploads").empty());
}

// --- the volume cache -------------------------------------------------------

class VolumeCacheCreationTest : public ItemCreationTest {
protected:
    // Lists the root, as the system does first: the volume cache is filled.
    void listRoot() {
        // The pages are thrown away; the call is made for its side effect on the cache, which
        // creation later reads the volume's role from.
        system().enumerateItems(ItemIdentifier::rootContainer(), std::nullopt,
                                [](const std::vector<fileprovider::ItemPointer>&) {});
    }
    // The stored cache's items by key.
    static json storedCacheItems() {
        // The test reads the same shared defaults as the plug-in, since both run in one process
        // with one set of XDG folders. With nothing stored the answer is an empty object, so
        // contains() is simply false.
        const auto data = sharedContainerDefaults().volumeCacheData();
        if (!data) return json::object();
        return json::parse(std::string(data->begin(), data->end())).at("items");
    }
};

TEST_F(VolumeCacheCreationTest, TheRoleComesFromTheCacheOnceTheRootIsListed) {
    listRoot();
    const std::string sales = identifierOf("Sales");
    const std::string proposals = identifierOf("Proposals");
    // Checks the precondition: without this entry the request counts below would fail for a reason
    // that has nothing to do with the creation.
    ASSERT_TRUE(storedCacheItems().contains(sales));
    // A folder in the volume and one deeper: no record is fetched for the
    // role, only the folder is created.
    for (const auto& parent : {sales, proposals}) {
        SCOPED_TRACE(parent);
        // Built before the list is cleared, because locating the parent may send lookups that
        // would spoil the count of exactly one request.
        const auto folder = newFolder(parent, "Quarter");
        forgetRequests();
        const auto created = create(folder, ItemField::filename);
        ASSERT_FALSE(created.error) << created.error->localizedDescription();
        ASSERT_TRUE(created.item);
        EXPECT_EQ(apiRequests(), 1);
        EXPECT_EQ(requests("POST", "/api/v1/folders").size(), 1u);
    }

    // A cached volume without a role: none is found, and the service is not
    // asked (a new extension reads the stored cache again).
    json stored = json::parse([] {
        const auto data = sharedContainerDefaults().volumeCacheData();
        return std::string(data->begin(), data->end());
    }());
    // The entry stays and only its role goes. That differs from a volume missing from the cache:
    // here the role counts as known to be absent, while a missing entry makes the extension ask
    // the service, as the next test shows.
    stored["items"][sales].erase("volumeRole");
    const std::string text = stored.dump();
    sharedContainerDefaults().setVolumeCacheData(std::vector<std::uint8_t>(text.begin(), text.end()));
    // The new host is built before the old one is destroyed by the assignment. From here on
    // system() means the new one, which is why the parent is located again for the next folder.
    host_ = std::make_unique<fileprovider::ExtensionHost>(fileprovider::Domain(host(), "Orvane"),
                                                          EXTENSION_PLUGIN_PATH);
    const auto folder = newFolder(sales, "No role");
    forgetRequests();
    const auto created = create(folder, ItemField::filename);
    EXPECT_EQ(created.error, unreachable());
    // Zero also rules out the creation itself: without a role the call ends before anything is
    // sent.
    EXPECT_EQ(apiRequests(), 0);
}

TEST_F(VolumeCacheCreationTest, AnItemThatMayExistUnderTheRootLeavesTheCache) {
    listRoot();
    const std::string sales = identifierOf("Sales");
    const std::string handbook = identifierOf("Handbook");
    ASSERT_TRUE(storedCacheItems().contains(sales));
    forgetRequests();
    // Named in decomposed form where the cache holds it composed would
    // match too; here the plain name.
    const auto created = create(newFolder(std::string(fileprovider::kRootContainerRawValue), "Sales"),
                                ItemField::filename, std::nullopt, fileprovider::CreateItemOption::mayAlreadyExist);
    EXPECT_FALSE(created.item);
    EXPECT_FALSE(created.error);
    // The entry is dropped without asking the service; the template's name and parent are enough
    // to find it in the cache.
    EXPECT_EQ(apiRequests(), 0);
    const json items = storedCacheItems();
    // Only the volume with the template's name goes. The other entries stay, so creations in those
    // volumes can still take the role from the cache.
    EXPECT_FALSE(items.contains(sales));
    EXPECT_TRUE(items.contains(handbook));
    EXPECT_TRUE(items.contains("01"));

    // The role of that volume is now asked of the service.
    const auto folder = newFolder(sales, "Asked");
    forgetRequests();
    ASSERT_FALSE(create(folder, ItemField::filename).error);
    // One lookup where the previous test, with the entry in the cache, had none: this is the
    // visible effect of the removal.
    EXPECT_EQ(requests("GET", "/api/v1/items/" + sales).size(), 1u);
}

// --- uploads ----------------------------------------------------------------

TEST_F(ItemCreationTest, NewFilesAreUploaded) {
    const std::string proposals = identifierOf("Proposals");
    struct Case {
        std::string parent;
        std::string name;  // as the system gives it
        std::string stored;
        std::string bytes;
    };
    // Chosen for an empty file, a name that has to be composed, and 70,000 bytes in a folder below
    // a volume instead of in the volume itself.
    const Case cases[] = {
        {"01", "empty.txt", "empty.txt", ""},
        {"01", "Cafe\u0301.txt", "Caf\u00e9.txt", "a small file\n"},
        {proposals, "brief.txt", "brief.txt", std::string(70'000, 'x')},
    };
    // The 123 milliseconds at the end are there on purpose: the time stored by the service must
    // end in .123, so a date cut to whole seconds would fail.
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        auto file = newFile(c.parent, c.name);
        file->modified_ = mtime;
        forgetRequests();
        // The local file is called "upload" in each case, so the stored name can only come from
        // the template. The file is rewritten with the case's bytes every time.
        const auto created = create(file, {ItemField::contents, ItemField::filename}, localFile("upload", c.bytes));
        ASSERT_FALSE(created.error) << created.error->localizedDescription();
        ASSERT_TRUE(created.item);
        EXPECT_EQ(created.item->filename(), c.stored);
        EXPECT_EQ(created.item->parentItemIdentifier(), ItemIdentifier(c.parent));
        EXPECT_EQ(created.item->documentSize(), static_cast<std::int64_t>(c.bytes.size()));
        EXPECT_TRUE(created.pending.isEmpty());
        EXPECT_TRUE(created.progress->isFinished());
        const std::string id = created.item->itemIdentifier().rawValue();
        const json stored = itemWithIdentifier(id);
        EXPECT_EQ(stored.at("name"), c.stored);
        EXPECT_EQ(stored.at("parentId"), c.parent);
        EXPECT_EQ(stored.at("modifiedAt"), "2023-11-14T22:13:20.123Z");
        // Compares the stored bytes themselves; the size checked above would also match for wrong
        // contents of the right length.
        EXPECT_EQ(emulator_->admin("GET", "/items/" + id + "/content").second, c.bytes);
        EXPECT_EQ(requests("GET", "/api/v1/folders/" + c.parent + "/knock").size(), 1u);
        // The full path is given because the shorter prefix "/api/v1/uploads" would also match the
        // other requests of the same upload.
        EXPECT_EQ(requests("POST", "/api/v1/uploads/complete").size(), 1u);
    }
}

TEST_F(ItemCreationTest, AFileOfSeveralPartsIsUploadedWhole) {
    // Just over one part of 300 MiB; sparse, so it costs no disk space here.
    const std::int64_t size = 300LL * 1024 * 1024 + 5;
    const auto path = environment_->root() / "large.bin";
    {
        std::ofstream out(path, std::ios::binary);
        // Seeks to 314,572,800, which is 300 MiB, and writes 5 bytes, so the file is 314,572,805
        // bytes long. What lies before them is a hole that reads as zeros. The enclosing block
        // closes the stream before the size is checked.
        out.seekp(size - 5);
        out << "tail!";
    }
    ASSERT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(size));
    // The checksum comes from an outside program, so the expected value does not depend on the
    // code that uploads the file. Its output begins with 32 hexadecimal digits, which are cut off
    // for the comparison below.
    const auto sum = testing::runProcess({"md5sum", path.string()});
    ASSERT_EQ(sum.status, 0);
    const auto created = create(newFile("01", "large.bin"), ItemField::contents, path);
    ASSERT_FALSE(created.error) << created.error->localizedDescription();
    ASSERT_TRUE(created.item);
    EXPECT_EQ(created.item->documentSize(), size);
    const json stored = itemWithIdentifier(created.item->itemIdentifier().rawValue());
    EXPECT_EQ(stored.at("size"), size);
    EXPECT_EQ(stored.at("md5"), sum.out.substr(0, 32));
    // One full part of 300 MiB and a second one with the remaining 5 bytes. The two together must
    // give the checksum above, so a part lost or put in the wrong order would show.
    EXPECT_EQ(requests("PUT", "/storage/uploads/").size(), 2u);
}

TEST_F(ItemChangeTest, NewContentsAreUploadedWithoutARightsCheck) {
    const std::string readme = identifierOf("README.txt");
    auto changed = known(readme);
    changed->name_ = "README.md";
    const auto path = environment_->root() / "new.txt";
    std::ofstream(path) << "New contents.\n";
    auto change = system().modifyItem(changed, kNoVersion, {ItemField::contents, ItemField::filename}, path);
    ASSERT_TRUE(change.item);
    EXPECT_EQ(change.item->filename(), "README.txt");  // the name comes in the next call
    EXPECT_EQ(change.item->parentItemIdentifier(), changed->parent_);
    // "New contents.\n" is 14 bytes long. The size in the answer must already be the new one
    // although the rename is still to come.
    EXPECT_EQ(change.item->documentSize(), 14);
    EXPECT_EQ(change.pendingFields, ItemFields(ItemField::filename));
    EXPECT_EQ(emulator_->admin("GET", "/items/" + readme + "/content").second, "New contents.\n");
    // New contents for an existing file go through file_uploads, not through the uploads path that
    // new files use.
    EXPECT_EQ(requests("POST", "/api/v1/file_uploads/complete").size(), 1u);

    // A viewer's file: the service refuses, and says so.
    const std::string welcome = identifierOf("welcome.txt");
    forgetRequests();
    try {
        system().modifyItem(known(welcome), kNoVersion, ItemField::contents, path);
        ADD_FAILURE() << "uploaded";
    } catch (const foundation::Error& error) {
        EXPECT_EQ(error, foundation::Error(foundation::NSCocoaErrorDomain, 257));
    }
    // The shorter prefix is used on purpose: it would also match /file_uploads/complete, so a
    // count of 1 shows that the upload ended with the first, refused request.
    EXPECT_EQ(requests("POST", "/api/v1/file_uploads").size(), 1u);
    EXPECT_EQ(emulator_->admin("GET", "/items/" + welcome + "/content").second, "Welcome to the team.\n");
}

TEST_F(ItemCreationTest, CancellingAnUploadAbortsIt) {
    const auto path = localFile("slow.txt", "slow contents");
    // Holds each part for 1.5 seconds, so that the cancellation falls into a running upload;
    // thirteen bytes would otherwise be sent before the test could act.
    arm({{"method", "PUT"}, {"pathPrefix", "/storage/uploads/"}, {"count", 10}, {"action", "delay"},
         {"delayMs", 1500}});
    ChangeAnswer answer;
    // Called directly, because create() would wait for the answer, and the test has to cancel
    // before there is one.
    auto progress = system().extension().createItem(newFile("01", "slow.txt"), ItemField::contents, path, {},
                                                    fileprovider::Request(), answer.completion());
    // One deadline for both waits of this test: time spent until the upload exists is no longer
    // available for waiting until it is gone.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (requests("PUT", "/storage/uploads/").empty() && std::chrono::steady_clock::now() < deadline) {
        // (a delayed part is recorded when it is answered: wait for the upload to exist)
        if (!json::parse(emulator_->admin("GET", "/uploads").second).empty()) break;
        std::this_thread::sleep_for(20ms);
    }
    progress->cancel();
    answer.wait();
    {
        // Locked in a block of its own, so that a second call of the completion could get in
        // during the wait below and be counted at the end.
        std::lock_guard lock(answer.mutex);
        EXPECT_EQ(answer.error, foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSUserCancelledError));
    }
    // The upload is aborted on the service, and nothing is created.
    while (!json::parse(emulator_->admin("GET", "/uploads").second).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        // The answer comes without waiting for the abort, so the open upload may still be listed
        // for a while and has to be polled for.
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(json::parse(emulator_->admin("GET", "/uploads").second).empty());
    EXPECT_EQ(requests("DELETE", "/api/v1/uploads").size(), 1u);
    for (const auto& item : items()) EXPECT_NE(item.at("name"), "slow.txt");
    std::lock_guard lock(answer.mutex);
    // Read last, after the abort has finished, so that an answer sent by the ending upload in
    // addition to the one for the cancellation would be seen.
    EXPECT_EQ(answer.calls, 1);
}

TEST_F(ItemCreationTest, AnUploadARunThatEndedLeftOpenIsAbortedAtTheNextStart) {
    // An upload held open (its parts delayed), whose record then names a
    // process that has ended, as a killed run leaves it.
    const auto path = localFile("left.txt", "left contents");
    arm({{"method", "PUT"}, {"pathPrefix", "/storage/uploads/"}, {"count", 10}, {"action", "delay"},
         {"delayMs", 3000}});
    ChangeAnswer answer;
    auto progress = system().extension().createItem(newFile("01", "left.txt"), ItemField::contents, path, {},
                                                    fileprovider::Request(), answer.completion());
    // Built from the same domain as the hosted extension, so it names the same folder; this is how
    // the test gets at the records the extension writes.
    const auto folder = fileprovider::DomainStorage(fileprovider::Domain(host(), "Orvane")).temporaryDirectory();
    auto record = [&]() -> std::filesystem::path {
        // While the folder does not exist yet, the error code turns that into an empty listing
        // instead of an exception, and the caller simply polls again.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("open-upload-") && name.ends_with(".json")) return entry.path();
        }
        return {};
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Both sides are needed: the local record, which the test is about to alter, and the open
    // upload on the service, which the next start has to abort.
    while ((record().empty() || json::parse(emulator_->admin("GET", "/uploads").second).empty()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    const auto file = record();
    ASSERT_FALSE(file.empty());
    // Gives the number of a process that has certainly ended: the child exits at once and is
    // reaped. _exit is used so that the child does not run the exit handlers and destructors it
    // inherited from the test.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    auto left = json::parse(std::ifstream(file));
    // Only the process number is changed; whatever else the record holds about the upload stays
    // valid, and the next start needs it for the abort.
    left["pid"] = ended;
    std::filesystem::remove(file);
    // Written under a new name that keeps the "open-upload-" beginning and the ".json" ending. The
    // check at the end watches this name, so it looks at the altered record and not at one the
    // first extension wrote.
    std::ofstream(folder / "open-upload-left.json") << left.dump();

    // The next start aborts it and forgets the record.
    fileprovider::ExtensionHost next(fileprovider::Domain(host(), "Orvane"), EXTENSION_PLUGIN_PATH);
    while (!json::parse(emulator_->admin("GET", "/uploads").second).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(json::parse(emulator_->admin("GET", "/uploads").second).empty());
    // Waited for separately, since the upload vanishing from the service does not mean that the
    // record has been deleted already.
    while (std::filesystem::exists(folder / "open-upload-left.json") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "open-upload-left.json"));
    // The first extension's call is still open and its completion points to the local `answer`. It
    // has to be ended and waited for before the test returns.
    progress->cancel();
    answer.wait();
}

// --- cancellation -----------------------------------------------------------

TEST_F(ItemCreationTest, EachOperationIsCancelledThroughItsProgress) {
    const std::string readme = identifierOf("README.txt");
    auto renamed = known(readme);
    renamed->name_ = "late.txt";
    // This template and the proposal above are made before the delay is armed; the lookups for
    // them would otherwise be held up and would use up some of its ten requests.
    const auto folder = newFolder("01", "Slow");
    // Every request of the operations waits long enough to be cancelled.
    arm({{"pathPrefix", "/api/v1/"}, {"count", 10}, {"action", "delay"}, {"delayMs", 1500}});
    const foundation::Error cancelled(foundation::NSCocoaErrorDomain, foundation::NSUserCancelledError);

    ChangeAnswer creation;
    auto progress = system().extension().createItem(folder, ItemField::filename, std::nullopt, {},
                                                    fileprovider::Request(), creation.completion());
    // 200 ms is well inside the delay of 1500 ms, so each cancellation meets an operation whose
    // request is still unanswered.
    std::this_thread::sleep_for(200ms);
    progress->cancel();
    creation.wait();

    ChangeAnswer modification;
    progress = system().extension().modifyItem(renamed, kNoVersion, ItemField::filename, std::nullopt, {},
                                               fileprovider::Request(), modification.completion());
    std::this_thread::sleep_for(200ms);
    progress->cancel();
    modification.wait();

    // A deletion answers with an error alone, so ChangeAnswer does not fit. These locals take its
    // place and are captured by reference; they must live until the completion has run.
    std::mutex mutex;
    int deletions = 0;
    fileprovider::OptionalError deletionError;
    progress = system().extension().deleteItem(ItemIdentifier(readme), kNoVersion, {}, fileprovider::Request(),
                                               [&](fileprovider::OptionalError error) {
                                                   std::lock_guard lock(mutex);
                                                   ++deletions;
                                                   deletionError = std::move(error);
                                               });
    std::this_thread::sleep_for(200ms);
    progress->cancel();

    // Each answered at once with the user-cancelled error, and only once
    // after the requests under way have ended.
    std::this_thread::sleep_for(3s);
    for (auto* answer : {&creation, &modification}) {
        std::lock_guard lock(answer->mutex);
        // The pause of 3 seconds above is twice the delay, so the held requests have been answered
        // by now. An operation that reported their result after its cancellation would show a
        // count of 2.
        EXPECT_EQ(answer->calls, 1);
        EXPECT_FALSE(answer->item);
        EXPECT_EQ(answer->error, cancelled);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(deletionError, cancelled);
    // The deletion stopped before its trash request.
    EXPECT_TRUE(requests("POST", "/api/v1/files/").empty());
    // Only the deletion's fetch can have been under way when it was cancelled, so the item must
    // have survived.
    EXPECT_FALSE(itemWithIdentifier(readme).is_null());
}

}  // namespace
}  // namespace orvane
