// Content download through the extension, against the emulator: the file
// and its item, the progress, every failure the system can be answered
// with, cancellation, and an extension that goes away meanwhile.
#include <gtest/gtest.h>

#include <httplib.h>

#include <regex>
#include <thread>

#include "BrowsingSupport.h"
#include "Common/AppLog.h"
#include "Common/WebService/Routes.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/Foundation/Progress.h"

namespace orvane {
namespace {

using fileprovider::ItemIdentifier;
using testing::eventually;
using namespace std::chrono_literals;

// The answers of one content request.
struct ContentAnswer {
    // The completion can run on another thread than the test, so the fields below are written
    // under this lock.
    std::mutex mutex;
    std::condition_variable changed;
    // A count instead of a flag, so that a test can tell one answer from two.
    int calls = 0;
    std::optional<std::filesystem::path> file;
    fileprovider::ItemPointer item;
    fileprovider::OptionalError error;

    // The returned function keeps a bare pointer to this object, so the ContentAnswer has to
    // outlive any call, a late second one included. A further call overwrites the fields of the
    // one before; only the count shows that there were two.
    fileprovider::FetchContentsCompletion completion() {
        return [this](std::optional<std::filesystem::path> answeredFile, fileprovider::ItemPointer answeredItem,
                      fileprovider::OptionalError answeredError) {
            std::lock_guard lock(mutex);
            ++calls;
            file = std::move(answeredFile);
            item = std::move(answeredItem);
            error = std::move(answeredError);
            changed.notify_all();
        };
    }
    // The predicate is tested before sleeping, so an answer that came before the call is not
    // missed. The timeout is an upper bound and not a delay; false means that it passed without an
    // answer.
    bool wait(std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return calls > 0; });
    }
    // Takes the lock, for checks made while a further answer could still arrive.
    int callCount() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// which still fails a comparison with non-empty content.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const foundation::Error serverUnreachable = fileprovider::fileProviderError(fileprovider::kErrorServerUnreachable);

class DownloadIntegrationTest : public testing::BrowsingTest {
protected:
    // The answer is taken by reference because its completion stores its address. The returned
    // progress is what a test cancels through.
    std::shared_ptr<foundation::Progress> fetch(Extension& extension, const std::string& id, ContentAnswer& answer) {
        return extension.fetchContents(ItemIdentifier(id), std::nullopt, fileprovider::Request(), answer.completion());
    }
    // The files in the extension's temporary directory.
    std::vector<std::filesystem::path> temporaryFiles(const Extension& extension) const {
        // Whatever lies directly in the directory counts, under any name, so an empty list also
        // rules out a partly written file.
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(extension.tempDir())) files.push_back(entry.path());
        return files;
    }
    // Reads the bytes through the emulator's admin interface, so the comparison does not depend on
    // the download under test. The status is dropped and only the body returned.
    std::string storedContent(const std::string& id) const { return emulator_->admin("GET", "/items/" + id + "/content").second; }
};

// Both downloads of the one item are started before either is waited for, so they may overlap and
// must not share a file.
TEST_F(DownloadIntegrationTest, TheFileComesWithItsItem) {
    signIn();
    const auto extension = make();
    const std::string catalogue = identifierOf("catalogue.bin");  // 5 MiB
    ContentAnswer first, second;
    const auto progress = fetch(*extension, catalogue, first);
    // Read before any waiting: the total is already set when the call returns.
    EXPECT_EQ(progress->totalUnitCount(), 110);
    fetch(*extension, catalogue, second);
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(first.calls, 1);
    ASSERT_FALSE(first.error) << first.error->localizedDescription();
    ASSERT_TRUE(first.file && first.item);
    ASSERT_TRUE(second.file);
    // Record, address and download: 5 + 5 + 100 units, all done.
    EXPECT_TRUE(eventually([&] { return progress->completedUnitCount() == 110; }));

    EXPECT_EQ(first.item->itemIdentifier(), ItemIdentifier(catalogue));
    EXPECT_EQ(first.item->filename(), "catalogue.bin");
    // 5 MiB is 5 * 1024 * 1024 = 5,242,880 bytes.
    EXPECT_EQ(first.item->documentSize(), 5'242'880);
    EXPECT_EQ(first.file->parent_path(), extension->tempDir());
    // Two downloads of one item: names apart by their UUIDs.
    const std::regex name(R"(catalogue\.bin-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})");
    // regex_match wants the whole name to fit, so an added extension or a lower-case hex digit
    // would fail here.
    EXPECT_TRUE(std::regex_match(first.file->filename().string(), name)) << *first.file;
    EXPECT_TRUE(std::regex_match(second.file->filename().string(), name)) << *second.file;
    EXPECT_NE(*first.file, *second.file);
    EXPECT_EQ(readFile(*first.file), storedContent(catalogue));
    // Only the two delivered files: the session's own files were renamed.
    EXPECT_EQ(temporaryFiles(*extension).size(), 2u);
}

// The service's address answer is replaced by one that points to a server in this test, which
// makes the headers of the download request visible.
TEST_F(DownloadIntegrationTest, TheDownloadIsAPlainGetOfTheAddress) {
    signIn();
    const auto extension = make();
    const std::string readme = identifierOf("README.txt");
    const std::string content = storedContent(readme);
    // An object store of our own on the loopback address, which records
    // what it was sent.
    httplib::Server store;
    // The handler runs on a thread of the server, while the test reads the headers from its own.
    std::mutex mutex;
    httplib::Headers received;
    store.Get("/object", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        received = request.headers;
        // The same bytes as the service holds, so that their length agrees with the size in the
        // record.
        response.set_content(content, "application/octet-stream");
    });
    // Bound before the serving thread starts, because the port number is needed for the address
    // below.
    const int port = store.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { store.listen_after_bind(); });
    armFault({{"pathPrefix", "/api/v1/items/" + readme + "/download"}, {"action", "status"}, {"status", 200},
              {"body", {{"url", "http://127.0.0.1:" + std::to_string(port) + "/object?signature=s"}}}});
    ContentAnswer answer;
    fetch(*extension, readme, answer);
    ASSERT_TRUE(answer.wait());
    // The serving thread returns from listening only once the server is stopped, so the stop has
    // to come before the join.
    store.stop();
    serving.join();
    ASSERT_FALSE(answer.error) << answer.error->localizedDescription();
    EXPECT_EQ(readFile(*answer.file), content);
    std::lock_guard lock(mutex);
    // httplib compares header names without regard to case, so these counts find a header in any
    // spelling.
    EXPECT_EQ(received.count(APIHeader::authorization), 0u);
    EXPECT_EQ(received.count(APIHeader::deviceDigest), 0u);
    EXPECT_EQ(received.count(APIHeader::deviceUUID), 0u);
}

TEST_F(DownloadIntegrationTest, ContainersAreAnsweredAtOnce) {
    signIn();
    const auto extension = make();
    // Forgets the requests made so far, so the count at the end covers the two container calls
    // alone.
    clearRequests();
    for (const auto& container : {ItemIdentifier::rootContainer(), ItemIdentifier::trashContainer()}) {
        ContentAnswer answer;
        const auto progress =
            extension->fetchContents(container, std::nullopt, fileprovider::Request(), answer.completion());
        EXPECT_EQ(answer.calls, 1) << container;  // before the call returned
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(*answer.error, foundation::Error(foundation::NSCocoaErrorDomain, 3328));
        EXPECT_EQ(progress->completedUnitCount(), 0);
    }
    EXPECT_EQ(requestsFor("/api/v1/items/", true), 0);
}

// The rows run one after the other against the same extension, so each also shows that the failure
// before it left the extension usable and its temporary directory empty.
TEST_F(DownloadIntegrationTest, FailuresAreMappedAndLeaveNoFile) {
    signIn();
    const auto extension = make();
    const std::string readme = identifierOf("README.txt");
    const ItemIdentifier identifier(readme);
    const std::string address = "/api/v1/items/" + readme + "/download";
    struct Case {
        const char* name;
        nlohmann::json fault;
        foundation::Error expected;
        // A fragment of the log line that shows which step failed. The error alone cannot:
        // "address 500" and "download 500" expect the same one, but are logged as "Phase 2 failed"
        // and "http error".
        const char* line;
    };
    // The fault holds for 20 requests, so a repeated request meets it as well. For the record, the
    // prefix also covers the download address below it, but the record is asked for first, hence
    // "Phase 1 failed" in that row.
    const auto status = [](const std::string& path, int code) {
        return nlohmann::json{{"method", "GET"}, {"pathPrefix", path}, {"count", 20}, {"action", "status"}, {"status", code}};
    };
    // The address request itself succeeds here with status 200; only the url in the body, or its
    // absence, makes the download fail.
    const auto answering = [&](const nlohmann::json& body) {
        return nlohmann::json{{"pathPrefix", address}, {"action", "status"}, {"status", 200}, {"body", body}};
    };
    const auto noSuchItem = fileprovider::errorForNonExistentItem(identifier);
    const Case cases[] = {
        {"record 404", status("/api/v1/items/" + readme, 404), noSuchItem, "Phase 1 failed: id="},
        {"address 500", status(address, 500), serverUnreachable, "Phase 2 failed: id="},
        {"download 404", status("/storage/files/", 404), serverUnreachable, "http error: id="},
        {"download 500", status("/storage/files/", 500), serverUnreachable, "http error: id="},
        // (Every time: a connection closed unanswered may be tried once more.)
        {"download dropped", {{"pathPrefix", "/storage/files/"}, {"count", 20}, {"action", "drop"}}, serverUnreachable,
         "failed: id="},
        // Addresses the extension does not fetch.
        {"no address", answering(nlohmann::json::object()), noSuchItem, "Phase 2 returned no/invalid url: id="},
        {"not an address", answering({{"url", "not an address"}}), noSuchItem, "Phase 2 returned no/invalid url"},
        {"relative", answering({{"url", "/storage/files/x"}}), noSuchItem, "Phase 2 returned no/invalid url"},
        {"file", answering({{"url", "file:///etc/passwd"}}), noSuchItem, "Phase 2 returned no/invalid url"},
        {"ftp", answering({{"url", "ftp://127.0.0.1/x"}}), noSuchItem, "Phase 2 returned no/invalid url"},
        {"plain http elsewhere", answering({{"url", "http://example.com/x"}}), noSuchItem,
         "Phase 2 returned no/invalid url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        armFault(c.fault);
        // Made anew for each row, so a line logged for an earlier row cannot satisfy this one.
        LogCapture log;
        ContentAnswer answer;
        fetch(*extension, readme, answer);
        ASSERT_TRUE(answer.wait());
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(*answer.error, c.expected);
        EXPECT_FALSE(answer.file);
        EXPECT_TRUE(log.contains(c.line));
        // The end line may come after the answer. The directory and the number of answers are
        // looked at only once it is there, when the request has finished its work.
        EXPECT_TRUE(eventually([&] { return log.contains("end: id=" + readme); }));
        EXPECT_TRUE(temporaryFiles(*extension).empty());
        EXPECT_EQ(answer.callCount(), 1);
        // A row need not use up its 20 faults; what is left would otherwise hit the next row.
        emulator_->admin("DELETE", "/faults");
    }
}

TEST_F(DownloadIntegrationTest, ASizeThatDiffersFromTheRecordFails) {
    signIn();
    const auto extension = make();
    const std::string readme = identifierOf("README.txt");  // 32 bytes
    // The download waits; meanwhile the file loses a byte on the service.
    armFault({{"pathPrefix", "/storage/files/"}, {"action", "delay"}, {"delayMs", 3000}});
    LogCapture log;
    ContentAnswer answer;
    fetch(*extension, readme, answer);
    // By this line the record has been read, with its 32 bytes, and the download is held by the
    // delay. An earlier change could reach the record too, and the sizes would then agree.
    ASSERT_TRUE(eventually([&] { return log.contains("starting: id=" + readme); }));
    // One byte short of 32. The transfer itself succeeds, so only the comparison with the record
    // can notice.
    emulator_->admin("PUT", "/items/" + readme + "/content", std::string(31, 'x'));
    ASSERT_TRUE(answer.wait());
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(*answer.error, foundation::Error(foundation::NSCocoaErrorDomain, 259));
    EXPECT_TRUE(log.contains("size mismatch: id=" + readme + " expected=32 actual=31"));
    EXPECT_TRUE(temporaryFiles(*extension).empty());
}

TEST_F(DownloadIntegrationTest, ANameThatWouldLeaveTheTemporaryDirectoryIsReplaced) {
    signIn();
    const auto extension = make();
    const std::string readme = identifierOf("README.txt");
    // Only the name is unusual in this record. The size stays at 32, the length of the stored
    // content, because a different one would fail as a size mismatch.
    armFault({{"method", "GET"}, {"pathPrefix", "/api/v1/items/" + readme}, {"action", "status"}, {"status", 200},
              {"body", {{"id", readme}, {"parentId", identifierOf("Sales")}, {"name", "../../escaped.txt"},
                        {"isFolder", false}, {"size", 32}, {"volumeRole", "editor"}}}});
    ContentAnswer answer;
    fetch(*extension, readme, answer);
    ASSERT_TRUE(answer.wait());
    ASSERT_FALSE(answer.error) << answer.error->localizedDescription();
    // parent_path() works on the text of the path: had the name been appended as it is, the parent
    // would end in "../.." and differ from the directory.
    EXPECT_EQ(answer.file->parent_path(), extension->tempDir());
    EXPECT_TRUE(answer.file->filename().string().starts_with("download-")) << *answer.file;
    // Only the local file gets another name; the item still carries the one the service gave.
    EXPECT_EQ(answer.item->filename(), "../../escaped.txt");
    // From a temporary directory /a/b/c the name would lead to /a/escaped.txt, which is the path
    // built here by going up twice.
    EXPECT_FALSE(std::filesystem::exists(extension->tempDir().parent_path().parent_path() / "escaped.txt"));
    EXPECT_EQ(readFile(*answer.file), storedContent(readme));
}

TEST_F(DownloadIntegrationTest, CancellingADownloadAnswersOnce) {
    signIn();
    const auto extension = make();
    const std::string readme = identifierOf("README.txt");
    armFault({{"pathPrefix", "/storage/files/"}, {"action", "delay"}, {"delayMs", 3000}});
    LogCapture log;
    ContentAnswer answer;
    const auto progress = fetch(*extension, readme, answer);
    // Makes sure that the cancellation meets a running download and not one of the steps before
    // it.
    ASSERT_TRUE(eventually([&] { return log.contains("starting: id=" + readme); }));
    progress->cancel();
    // Read without waiting: the answer has to be given within cancel() itself.
    EXPECT_EQ(answer.callCount(), 1);  // at once
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(*answer.error, foundation::Error(foundation::NSCocoaErrorDomain, 3072));
    EXPECT_TRUE(log.contains("cancelled by System: id=" + readme));
    // The download task's own end is only logged.
    EXPECT_TRUE(eventually([&] { return log.contains("cancelled: id=" + readme); }));
    EXPECT_TRUE(eventually([&] { return log.contains("completion suppressed (already fired): id=" + readme); }));
    // Counted again after the suppressed line was seen, when the download's own end has had its
    // chance to answer.
    EXPECT_EQ(answer.callCount(), 1);
    EXPECT_TRUE(temporaryFiles(*extension).empty());
}

TEST_F(DownloadIntegrationTest, AnExtensionThatWentAwayStillAnswersOnce) {
    signIn();
    const std::string readme = identifierOf("README.txt");
    struct Case {
        const char* name;
        const char* pathPrefix;
        // "starting: id=" does not contain "start: id=", so the two steps cannot be taken for each
        // other.
        const char* waitFor;  // a log line that shows the request is at the delayed step
    };
    const Case cases[] = {
        {"before the record", "/api/v1/items/", "start: id="},
        {"during the download", "/storage/files/", "starting: id="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row destroys its extension and so needs a new one.
        auto extension = make();
        // Copied now, because the extension is gone by the time the directory is checked.
        const auto temporary = extension->tempDir();
        armFault({{"pathPrefix", std::string(c.pathPrefix)}, {"action", "delay"}, {"delayMs", 2000}});
        LogCapture log;
        ContentAnswer answer;
        const auto progress = fetch(*extension, readme, answer);
        ASSERT_TRUE(eventually([&] { return log.contains(std::string(c.waitFor) + readme); }));
        // If the running request owned the extension, this pointer would not expire and the test
        // would stop at the check below.
        const std::weak_ptr<Extension> gone = extension;
        extension.reset();
        ASSERT_TRUE(eventually([&] { return gone.expired(); }));
        ASSERT_TRUE(answer.wait());
        // That there is an error is required, but not which one.
        EXPECT_TRUE(answer.error);
        EXPECT_FALSE(answer.file);
        // The delay is 2000 ms and the sleep 2500 ms, so the held request has run out before the
        // count is read.
        std::this_thread::sleep_for(2500ms);  // past the delay: any later answer would have come
        EXPECT_EQ(answer.callCount(), 1);
        EXPECT_TRUE(std::filesystem::is_empty(temporary));
        emulator_->admin("DELETE", "/faults");
    }
}

}  // namespace
}  // namespace orvane
