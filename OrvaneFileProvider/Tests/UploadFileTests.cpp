// The multipart upload through `uploadFile` and `uploadParts`, against the
// emulator's web API and object storage (its faults drive the failures).
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "Common/AppLog.h"
#include "Common/Records/EmptyResponse.h"
#include "Common/WebService/Routes.h"
#include "Common/ZurizivoError.h"
#include "OrvaneFileProvider/Uploading/CreatingMultiPartUploadParameter.h"
#include "OrvaneFileProvider/Uploading/ModifyingMultiPartUploadParameter.h"
#include "OrvaneFileProvider/Uploading/PartUploader.h"
#include "OrvaneFileProvider/Uploading/UploadTaskRegistry.h"
#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/Digest.h"
#include "Platform/Foundation/CancellationError.h"
#include "UploadTestSupport.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::OperationOutcome;
using testing::runAsOperation;

constexpr const char* kUploads = "/api/v1/uploads";
constexpr const char* kPartURL = "/api/v1/uploads/part_url";
constexpr const char* kComplete = "/api/v1/uploads/complete";
constexpr const char* kStorage = "/storage/uploads/";

class UploadFileTest : public testing::UploadTest {
protected:
    CreatingMultiPartUploadParameter creating{AppLog("Extension.CreatingMultiPartUploadParameter")};
    ModifyingMultiPartUploadParameter modifying{AppLog("Extension.ModifyingMultiPartUploadParameter")};

    // uploadFile of a new file into the own folder, as item creation calls it.
    OperationOutcome<VQMItem> uploadNew(const std::filesystem::path& file, const std::string& name,
                                        const std::shared_ptr<foundation::Progress>& progress,
                                        std::function<void()> whileRunning = {}) {
        return runAsOperation<VQMItem>(
            progress, [&] { return extension_->uploadFile(file, "01", name, std::nullopt, creating, progress); },
            std::move(whileRunning));
    }

    // Create, the parts of `partSize`, complete: the ETags and the record.
    std::pair<std::vector<std::string>, VQMItem> uploadInParts(const std::filesystem::path& file, std::int64_t size,
                                                                std::uint64_t partSize, const std::string& name) {
        const auto progress = foundation::Progress::create(100);
        const std::string key = extension_->createMultiPartUpload("01", creating, size);
        auto eTags = extension_->uploadParts(file, "01", creating, key, size, partSize, progress);
        EXPECT_EQ(progress->totalUnitCount(), size);
        EXPECT_EQ(progress->completedUnitCount(), size);
        auto item = extension_->completeMultiPartUpload("01", creating, key, eTags, name, std::nullopt);
        return {std::move(eTags), std::move(item)};
    }

    // The abort requests received, once the call's own requests are all in:
    // the handler's abort is not awaited by anybody, so it is waited for here.
    int abortsAfterTheCall() {
        EXPECT_TRUE(eventually([&] { return requests("DELETE", kUploads) >= 1; }));
        std::this_thread::sleep_for(200ms);
        return requests("DELETE", kUploads);
    }
};

TEST_F(UploadFileTest, ANewFileIsUploadedInOnePartAndItsBytesArriveWhole) {
    const auto file = makeFile("report.bin", 3 * 1024 * 1024 + 17);
    const auto progress = foundation::Progress::create(100);
    const auto outcome = uploadNew(file, "report.bin", progress);
    ASSERT_FALSE(outcome.error) << outcome.failure().localizedDescription();

    EXPECT_EQ(outcome.value->name, "report.bin");
    EXPECT_EQ(outcome.value->parentIdentifier, "01");
    EXPECT_EQ(outcome.value->size, 3 * 1024 * 1024 + 17);
    const auto stored = storedItem(outcome.value->identifier);
    EXPECT_EQ(stored["md5"], md5Hex(file));
    EXPECT_EQ(requests("POST", kUploads), 2);  // create and complete
    EXPECT_EQ(requests("GET", kPartURL), 1);
    EXPECT_EQ(requests("PUT", kStorage), 1);
    EXPECT_EQ(requests("DELETE", kUploads), 0);
    EXPECT_TRUE(openUploads().empty());
    // The progress counted the file's bytes, and no part file is left.
    EXPECT_EQ(progress->totalUnitCount(), 3 * 1024 * 1024 + 17);
    EXPECT_EQ(progress->completedUnitCount(), progress->totalUnitCount());
    EXPECT_EQ(partFiles(), 0);
}

TEST_F(UploadFileTest, AnEmptyFileIsOneEmptyPart) {
    const auto file = makeFile("empty.txt", 0);
    const auto progress = foundation::Progress::create(100);
    const auto outcome = uploadNew(file, "empty.txt", progress);
    ASSERT_FALSE(outcome.error) << outcome.failure().localizedDescription();
    EXPECT_EQ(outcome.value->size, 0);
    EXPECT_EQ(storedItem(outcome.value->identifier)["md5"], "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(requests("GET", kPartURL), 1);
    EXPECT_EQ(requests("PUT", kStorage + std::string()), 1);
    EXPECT_EQ(requests("POST", kComplete), 1);
    EXPECT_EQ(progress->totalUnitCount(), 1);
    EXPECT_EQ(progress->completedUnitCount(), 1);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(extension_->tempDir(), ec)) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
}

TEST_F(UploadFileTest, NewContentsReplaceTheFileAndKeepItsName) {
    const auto file = makeFile("new-contents.bin", 70'000);
    const auto [status, body] = emulator_->admin("GET", "/items");
    std::string todo;
    for (const auto& item : json::parse(body)) {
        if (item["name"] == "todo.txt") todo = item["id"];
    }
    ASSERT_FALSE(todo.empty());
    const auto progress = foundation::Progress::create(100);
    const auto outcome = runAsOperation<VQMItem>(progress, [&] {
        return extension_->uploadFile(file, todo, "ignored.txt", std::nullopt, modifying, progress);
    });
    ASSERT_FALSE(outcome.error) << outcome.failure().localizedDescription();
    EXPECT_EQ(outcome.value->identifier, todo);
    EXPECT_EQ(outcome.value->name, "todo.txt");
    EXPECT_EQ(storedItem(todo)["md5"], md5Hex(file));
    EXPECT_EQ(requests("POST", "/api/v1/file_uploads"), 2);
    EXPECT_EQ(requests("POST", kUploads), 0);
}

TEST_F(UploadFileTest, PartsCoverTheFileExactly) {
    struct Case {
        std::int64_t size;
        std::uint64_t partSize;
        std::size_t parts;
    };
    for (const Case c : {Case{4096, 4096, 1}, Case{4097, 4096, 2}, Case{9 * 1000 - 1, 1000, 9}}) {
        const std::string name = "parts-" + std::to_string(c.size) + ".bin";
        const auto file = makeFile(name, c.size);
        const auto [eTags, item] = uploadInParts(file, c.size, c.partSize, name);
        EXPECT_EQ(eTags.size(), c.parts) << c.size;
        EXPECT_EQ(item.size, c.size);
        EXPECT_EQ(storedItem(item.identifier)["md5"], md5Hex(file)) << c.size;
    }
    EXPECT_EQ(partFiles(), 0);
}

TEST_F(UploadFileTest, NinePartsNeverHaveMoreThanFourTransfersOrPartFiles) {
    // Each transfer is held back, so that the parts pile up at the limit.
    arm({{"method", "PUT"}, {"pathPrefix", kStorage}, {"count", 9}, {"action", "delay"}, {"delayMs", 300}});
    const auto file = makeFile("nine.bin", 9 * 50'000);
    std::atomic<bool> done{false};
    std::atomic<int> mostPartFiles{0};
    std::thread watcher([&] {
        while (!done) {
            mostPartFiles = std::max(mostPartFiles.load(), partFiles());
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto [eTags, item] = uploadInParts(file, 9 * 50'000, 50'000, "nine.bin");
    done = true;
    watcher.join();
    EXPECT_EQ(eTags.size(), 9u);
    EXPECT_EQ(storedItem(item.identifier)["md5"], md5Hex(file));
    const json storage = json::parse(emulator_->admin("GET", "/storage").second);
    EXPECT_EQ(storage["peakPartUploadsInFlight"], 4);
    EXPECT_LE(mostPartFiles.load(), 4);
    EXPECT_GE(mostPartFiles.load(), 1);
    EXPECT_EQ(partFiles(), 0);
}

TEST_F(UploadFileTest, FailuresAfterTheCreateAbortOnceAndLeaveNoPartFile) {
    struct Case {
        const char* name;
        json fault;               // on the part's PUT
        std::int64_t code;        // ZurizivoError's kind
        int attempts;
        std::optional<int> status;
    };
    const Case cases[] = {
        {"every attempt refused", {{"action", "status"}, {"status", 503}, {"count", 5}}, 1, 5, 503},
        {"no ETag", {{"action", "noETag"}, {"count", 5}}, 2, 5, std::nullopt},
        {"client error", {{"action", "status"}, {"status", 403}, {"count", 5}}, 1, 1, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator_->admin("DELETE", "/faults");
        emulator_->admin("DELETE", "/requests");
        clock_->clearSleeps();
        json fault = c.fault;
        fault["method"] = "PUT";
        fault["pathPrefix"] = kStorage;
        arm(fault);
        // The abort's own failure changes nothing for the caller.
        arm({{"method", "DELETE"}, {"pathPrefix", kUploads}, {"action", "status"}, {"status", 500}, {"count", 4}});

        const auto file = makeFile("failing.bin", 10'000);
        const auto progress = foundation::Progress::create(100);
        const auto outcome = uploadNew(file, "failing.bin", progress);
        const foundation::Error error = outcome.failure();
        EXPECT_EQ(error.domain(), ZurizivoError::errorDomain);
        EXPECT_EQ(error.code(), c.code);
        try {
            std::rethrow_exception(outcome.error);
        } catch (const ZurizivoError& e) {
            EXPECT_EQ(e.status() ? std::optional<int>(numericValue(*e.status())) : std::nullopt, c.status);
        } catch (...) {
        }
        // (The emulator logs a request once its answer is out.)
        EXPECT_TRUE(eventually([&] { return requests("PUT", kStorage) == c.attempts; })) << requests("PUT", kStorage);
        // The waits between attempts: 0.5, 1, 2 and 4 seconds (then the
        // connection's own, short ones, resending the refused abort).
        std::vector<foundation::Clock::Duration> waits;
        for (int i = 0; i + 1 < c.attempts; ++i) waits.push_back(std::chrono::milliseconds(500 << i));
        waits.insert(waits.end(), {2ms, 4ms, 8ms});
        EXPECT_EQ(clock_->sleeps(), waits);
        // One abort, sent again by the connection while refused; no complete.
        EXPECT_TRUE(eventually([&] { return requests("DELETE", kUploads) == 4; })) << requests("DELETE", kUploads);
        EXPECT_EQ(requests("POST", kComplete), 0);
        EXPECT_EQ(partFiles(), 0);
        EXPECT_TRUE(progress->cancellationHandler() == outcome.operationHandler);
        EXPECT_FALSE(outcome.operationHandler.hasRun());
    }
}

TEST_F(UploadFileTest, CancellingTheProgressAbortsOnceAtEveryMoment) {
    enum class Moment { beforeTheHandler, duringTheCreate, duringTheCopy, duringTheTransfer };
    for (const Moment moment :
         {Moment::beforeTheHandler, Moment::duringTheCreate, Moment::duringTheCopy, Moment::duringTheTransfer}) {
        SCOPED_TRACE(static_cast<int>(moment));
        emulator_->admin("DELETE", "/faults");
        emulator_->admin("DELETE", "/requests");
        const auto progress = foundation::Progress::create(100);
        std::filesystem::path file;
        OperationOutcome<VQMItem> outcome;
        switch (moment) {
        case Moment::beforeTheHandler: {
            // Cancelled while the create is under way, by a system that
            // installed no handler: the upload is created all the same and
            // must still be aborted.
            arm({{"method", "POST"}, {"pathPrefix", kUploads}, {"count", 1}, {"action", "delay"}, {"delayMs", 1500}});
            file = makeFile("cancelled.bin", 10'000);
            foundation::ResultTask<int> task([&] {
                try {
                    extension_->uploadFile(file, "01", "cancelled.bin", std::nullopt, creating, progress);
                } catch (...) {
                    outcome.error = std::current_exception();
                }
                return 0;
            });
            std::this_thread::sleep_for(300ms);
            progress->cancel();
            task.value();
            break;
        }
        case Moment::duringTheCreate:
            // The operation's task is cancelled while the create waits for
            // its answer: the service makes the upload all the same, so the
            // create runs to its end and the upload is aborted.
            arm({{"method", "POST"}, {"pathPrefix", kUploads}, {"count", 1}, {"action", "delay"}, {"delayMs", 1500}});
            file = makeFile("cancelled.bin", 10'000);
            outcome = uploadNew(file, "cancelled.bin", progress, [&] {
                std::this_thread::sleep_for(300ms);
                progress->cancel();
            });
            break;
        case Moment::duringTheCopy:
            file = makeFile("cancelled.bin", 160 * 1024 * 1024);
            outcome = uploadNew(file, "cancelled.bin", progress, [&] {
                EXPECT_TRUE(eventually([&] { return partFiles() >= 1; }));
                progress->cancel();
            });
            break;
        case Moment::duringTheTransfer:
            arm({{"method", "PUT"}, {"pathPrefix", kStorage}, {"count", 1}, {"action", "delay"}, {"delayMs", 3000}});
            file = makeFile("cancelled.bin", 10'000);
            outcome = uploadNew(file, "cancelled.bin", progress, [&] {
                EXPECT_TRUE(eventually([&] {
                    return json::parse(emulator_->admin("GET", "/storage").second)["partUploadsInFlight"] == 1;
                }));
                progress->cancel();
            });
            break;
        }
        EXPECT_TRUE(outcome.error);
        // The handler the progress had before the call is back.
        EXPECT_TRUE(progress->cancellationHandler() == outcome.operationHandler);
        EXPECT_EQ(abortsAfterTheCall(), 1);
        EXPECT_EQ(requests("POST", kComplete), 0);
        EXPECT_TRUE(eventually([&] { return openUploads().empty(); }));
        EXPECT_EQ(partFiles(), 0);
        std::filesystem::remove(file);
    }
}

// Remembers the threads that logged the part procedure's lines.
struct PartThreads final : LogSink {
    std::mutex mutex;
    std::set<pid_t> threads;
    void write(const LogEntry& entry) override {
        if (entry.message.rfind("📦 part[", 0) != 0) return;
        std::lock_guard lock(mutex);
        threads.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
    }
};

TEST_F(UploadFileTest, TenThousandPartsRunOnAFewThreads) {
#if defined(__SANITIZE_THREAD__)
    // Ten thousand requests under ThreadSanitizer on a loaded machine outlast
    // the request timeouts; the normal and address-sanitizer runs cover it.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    constexpr std::int64_t parts = 10'000;
    const auto file = makeFile("many.bin", parts * 3);
    const auto sink = std::make_shared<PartThreads>();
    const auto registration = AppLog::addSink(sink);
    std::atomic<bool> done{false};
    std::atomic<long> mostThreads{0};
    std::thread watcher([&] {
        while (!done) {
            const long now = std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
            mostThreads = std::max(mostThreads.load(), now);
            std::this_thread::sleep_for(5ms);
        }
    });
    // Joined on every way out, so that a failed upload is reported as the
    // test's failure rather than ending the process.
    struct StopWatching {
        std::atomic<bool>& done;
        std::thread& watcher;
        ~StopWatching() {
            done = true;
            if (watcher.joinable()) watcher.join();
        }
    } stopWatching{done, watcher};
    const long before = std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
    const auto [eTags, item] = uploadInParts(file, parts * 3, 3, "many.bin");
    done = true;
    watcher.join();
    EXPECT_EQ(eTags.size(), static_cast<std::size_t>(parts));
    EXPECT_EQ(storedItem(item.identifier)["md5"], md5Hex(file));
    // The parts ran on the group's few workers, not on a thread each.
    std::lock_guard lock(sink->mutex);
    EXPECT_LE(sink->threads.size(), 8u);
    EXPECT_LE(mostThreads.load(), before + 16);
    EXPECT_EQ(partFiles(), 0);
}

TEST_F(UploadFileTest, PartsFinishingOutOfOrderStillGiveTheirETagsInPartOrder) {
    // Part 1 is held longest, part 2 less: they finish 3, 2, 1.
    const std::string key = extension_->createMultiPartUpload("01", creating, 3 * 1000);
    arm({{"method", "PUT"}, {"pathPrefix", kStorage + key + "/1"}, {"action", "delay"}, {"delayMs", 1600}});
    arm({{"method", "PUT"}, {"pathPrefix", kStorage + key + "/2"}, {"action", "delay"}, {"delayMs", 800}});
    const auto file = makeFile("ordered.bin", 3 * 1000);
    LogCapture log;
    const auto eTags = extension_->uploadParts(file, "01", creating, key, 3000, 1000, foundation::Progress::create(100));
    std::vector<std::string> finished;
    const std::string finish = "👺 Finish uploading task: ";
    for (const auto& entry : log.entries()) {
        if (entry.message.rfind(finish, 0) == 0) finished.push_back(entry.message.substr(finish.size(), 1));
    }
    EXPECT_EQ(finished, (std::vector<std::string>{"3", "2", "1"}));
    std::vector<std::string> stored;
    for (const auto& upload : openUploads()) {
        if (upload["key"] != key) continue;
        for (const auto& part : upload["parts"]) stored.push_back(part["etag"]);
    }
    EXPECT_EQ(eTags, stored) << openUploads().dump();
    EXPECT_NO_THROW(extension_->completeMultiPartUpload("01", creating, key, eTags, "ordered.bin", std::nullopt));
}

TEST_F(UploadFileTest, APartThatFailsEndsTheCallOnlyOnceEveryPartHasEnded) {
    // Part 2 is refused at every attempt while parts 1, 3 and 4 are held in
    // their transfers; 5 to 9 wait for a slot.
    const std::string key = extension_->createMultiPartUpload("01", creating, 9 * 1000);
    for (const char* n : {"/1", "/3", "/4"}) {
        arm({{"method", "PUT"}, {"pathPrefix", kStorage + key + n}, {"action", "delay"}, {"delayMs", 1500}});
    }
    arm({{"method", "PUT"}, {"pathPrefix", kStorage + key + "/2"}, {"action", "status"}, {"status", 500},
         {"count", 5}});
    const auto file = makeFile("nine.bin", 9 * 1000);
    const auto progress = foundation::Progress::create(100);
    const foundation::CancellationHandler before([] {});
    progress->setCancellationHandler(before);
    LogCapture log;
    try {
        extension_->uploadParts(file, "01", creating, key, 9000, 1000, progress);
        ADD_FAILURE() << "the upload succeeded";
    } catch (const ZurizivoError& e) {
        ASSERT_TRUE(e.status());
        EXPECT_EQ(numericValue(*e.status()), 500);
    }
    // Every part has ended when the call does: no part file is left, and no
    // transfer completed, then or later.  (The emulator may still finish
    // serving a held request whose client has gone.)
    EXPECT_EQ(partFiles(), 0);
    std::this_thread::sleep_for(300ms);
    // The held parts were stopped in their transfers.  (Parts after the
    // fourth may have taken the failed part's slot and finished before the
    // failure reached the collecting loop; on a loaded machine one of them
    // may also have taken a slot before a held part, which then never held
    // one, or the failure may come before a held part was even added.)
    for (const char* n : {"/1", "/3", "/4"}) {
        EXPECT_FALSE(log.contains("Uploaded: " + std::string(kStorage) + key + n)) << n;
        const std::string part = "📦 part[" + std::string(n + 1) + "/9]: ";
        if (log.contains(part + "semaphore acquired")) {
            EXPECT_TRUE(log.contains(part + "semaphore released (on error)")) << n;
        }
    }
    EXPECT_TRUE(log.contains("📦 uploadParts: cancelling all remaining URLSessionTasks"));
    EXPECT_TRUE(progress->cancellationHandler() == before);

    // A file that cannot be opened fails before any part, the handler untouched.
    EXPECT_THROW(extension_->uploadParts(environment_->root() / "missing.bin", "01", creating, key, 10, 5, progress),
                 std::system_error);
    EXPECT_TRUE(progress->cancellationHandler() == before);
}

TEST_F(UploadFileTest, StorageAnswersDecideWhetherAPartIsSentAgain) {
    const std::string key = extension_->createMultiPartUpload("01", creating, 4);
    const auto file = makeFile("part.bin", 4);
    const PartUploader uploader{extension_->connection(), extension_->logger()};
    const std::string goodMD5 = "sNOY3Rmp1CWuy3/2IJu3CA==";  // not this part's digest
    struct Case {
        const char* name;
        json fault;  // none: the storage's own answer
        std::string contentMD5;
        int attempts;
        int status;
    };
    const Case cases[] = {
        {"too many requests", {{"action", "status"}, {"status", 429}, {"count", 5}}, "", 5, 429},
        {"unknown success code", {{"action", "status"}, {"status", 299}, {"count", 5}}, "", 5, 500},
        {"a wrong digest", nullptr, goodMD5, 1, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator_->admin("DELETE", "/faults");
        emulator_->admin("DELETE", "/requests");
        if (!c.fault.is_null()) {
            json fault = c.fault;
            fault["method"] = "PUT";
            fault["pathPrefix"] = kStorage;
            arm(fault);
        }
        LogCapture log;
        const foundation::URL address = uploader.fetchPresignedURL(creating, "01", key, 1);
        const std::string md5 = c.contentMD5.empty() ? foundation::base64EncodedString(foundation::MD5::hash(
                                                           std::string_view("\x07\x26\x45\x64", 4)))
                                                     : c.contentMD5;
        UploadTaskRegistry registry;
        try {
            uploader.retry(5, 0.5, 2.0, [&] { return uploader.uploadOnce(file, md5, address, registry, nullptr, 4); });
            ADD_FAILURE() << "the part was stored";
        } catch (const ZurizivoError& e) {
            ASSERT_TRUE(e.status());
            EXPECT_EQ(numericValue(*e.status()), c.status);
        }
        // (The emulator logs a request once its answer is out.)
        EXPECT_TRUE(eventually([&] { return requests("PUT", kStorage) == c.attempts; })) << requests("PUT", kStorage);
        EXPECT_EQ(log.contains("❌️ Non-retryable client error (400): "), c.status == 400);
        // The presigned address's signature never reaches the log.
        for (const auto& entry : log.entries()) EXPECT_EQ(entry.message.find("signature"), std::string::npos);
    }
}

// The completion request of a new file, its answer read as some other record.
struct CompletionReadAsNothing {
    using ReturnType = EmptyResponse;
    const Route& route() const { return WebService::Routes::completeUpload; }
    std::string path() const { return std::string(route().pattern); }
    QueryItems queryItems() const { return {}; }
};

struct ParameterWithAStrangeCompletion final : MultiPartUploadParameter {
    CreatingMultiPartUploadParameter creating{AppLog("Extension.CreatingMultiPartUploadParameter")};
    APIParameterWithBody parametersForCreating(const std::string& id, std::int64_t size) const override {
        return creating.parametersForCreating(id, size);
    }
    AnyAPIParameter parametersForPresignedURL(const std::string& id, const std::string& key,
                                              std::uint64_t n) const override {
        return creating.parametersForPresignedURL(id, key, n);
    }
    APIParameterWithBody parametersForCompleting(const std::string& id, const std::string& key,
                                                 const std::vector<std::string>& eTags, const std::string& name,
                                                 const std::optional<Date>& mtime) const override {
        return {CompletionReadAsNothing(), creating.parametersForCompleting(id, key, eTags, name, mtime).body};
    }
    AnyAPIParameter parametersForAborting(const std::string& id, const std::string& key) const override {
        return creating.parametersForAborting(id, key);
    }
};

TEST_F(UploadFileTest, ACompletionAnsweredWithAnotherRecordIsALocalFailureAndAborts) {
    LogCapture log;
    const ParameterWithAStrangeCompletion strange;
    const auto file = makeFile("strange.bin", 100);
    const auto progress = foundation::Progress::create(100);
    const auto outcome = runAsOperation<VQMItem>(progress, [&] {
        return extension_->uploadFile(file, "01", "strange.bin", std::nullopt, strange, progress);
    });
    const foundation::Error error = outcome.failure();
    EXPECT_EQ(error.domain(), ZurizivoError::errorDomain);
    EXPECT_EQ(error.code(), static_cast<std::int64_t>(ZurizivoError::Kind::localFailure));
    EXPECT_TRUE(log.contains("❌️ Failed to cast API result to VQMItem"));
    // The service had completed it already: the abort finds no upload, which
    // is logged and changes nothing for the caller.
    EXPECT_EQ(requests("DELETE", kUploads), 1);
    EXPECT_TRUE(log.contains("❌️ makeAPICall for abort multipart failed: "));
}

}  // namespace
}  // namespace orvane
