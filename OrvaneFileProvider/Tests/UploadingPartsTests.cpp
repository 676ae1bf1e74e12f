// The pieces of the multipart upload that need no service: the part size
// rule, the request builders, the semaphore, the task registry, the chunk
// reader, the ETag lookup and the retry loop's edges.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "Common/AppLog.h"
#include "Common/ZurizivoError.h"
#include "OrvaneFileProvider/Extension.h"
#include "OrvaneFileProvider/Uploading/AsyncSemaphore.h"
#include "OrvaneFileProvider/Uploading/CreatingMultiPartUploadParameter.h"
#include "OrvaneFileProvider/Uploading/FileChunkReader.h"
#include "OrvaneFileProvider/Uploading/ModifyingMultiPartUploadParameter.h"
#include "OrvaneFileProvider/Uploading/PartUploader.h"
#include "OrvaneFileProvider/Uploading/UploadTaskRegistry.h"
#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Digest.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/URLSession.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// True when the call throws an E or a type derived from it. Any other exception is swallowed and
// gives false, the same answer as no exception, so a failing check does not tell the two apart.
template <typename E, typename F>
bool throwsA(F&& f) {
    try {
        f();
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

// Checks the error's kind as well as its type: a ZurizivoError of another kind gives false, as do
// other exceptions and a normal return.
bool isLocalFailure(const std::function<void()>& f) {
    try {
        f();
    } catch (const ZurizivoError& e) {
        return e.kind() == ZurizivoError::Kind::localFailure;
    } catch (...) {
    }
    return false;
}

TEST(PartSize, TheTableWithBothBoundariesAndTheRefusal) {
    LogCapture log;
    const AppLog logger("Extension");
    // 300 MiB and 5 GiB. The rule keeps an upload within 10,000 parts, so each part size serves
    // files up to 10,000 times its own length.
    constexpr std::int64_t small = 314'572'800, large = 5'368'709'120;
    struct Case {
        std::int64_t size;
        std::uint64_t partSize;
    };
    // 10,000 parts of 300 MiB hold 3,145,728,000,000 bytes, which still gets the small size; one
    // byte more would need part 10,001 and moves to 5 GiB. Sizes 0 and 1 show that small files
    // have no special part size.
    for (const Case c : {Case{0, small}, Case{1, small}, Case{10'000 * small, small},
                         Case{10'000 * small + 1, large}, Case{10'000 * large, large}}) {
        EXPECT_EQ(Extension::resolvedPartSize(c.size, logger), c.partSize) << c.size;
    }
    EXPECT_TRUE(log.contains("📦 resolvedPartSize: escalating to 5GiB for size=3145728000001 bytes"));
    // 586 parts at the switch, 10,000 at the top.
    EXPECT_EQ((10'000 * small + 1 + large - 1) / large, 586);
    // One byte over 10,000 parts of 5 GiB, 53,687,091,200,000 bytes, has no larger size to move
    // to, so it is refused with a local failure rather than given a part size.
    EXPECT_TRUE(isLocalFailure([&] { Extension::resolvedPartSize(10'000 * large + 1, logger); }));
    EXPECT_TRUE(log.contains("❌️ uploadFile: file too large for multipart (size=53687091200001 bytes)"));
}

// The two families differ in their paths and in the key that names the target: a new file is
// placed by parentId, new contents are tied to an existing fileId. Bodies are compared as parsed
// JSON, so the order of their keys does not matter.
TEST(UploadParameters, EachFamilyBuildsItsOwnRequests) {
    const CreatingMultiPartUploadParameter creating(AppLog("Extension.CreatingMultiPartUploadParameter"));
    const ModifyingMultiPartUploadParameter modifying(AppLog("Extension.ModifyingMultiPartUploadParameter"));
    using nlohmann::json;

    const auto create = creating.parametersForCreating("01", 0);
    EXPECT_EQ(create.parameter.path(), "/api/v1/uploads");
    EXPECT_EQ(json::parse(create.body), (json{{"parentId", "01"}, {"size", 0}}));
    const auto createForModification = modifying.parametersForCreating("42", 7);
    EXPECT_EQ(createForModification.parameter.path(), "/api/v1/file_uploads");
    EXPECT_EQ(json::parse(createForModification.body), (json{{"fileId", "42"}, {"size", 7}}));

    // Part 1 and part 10,000 differ in their number alone.
    const auto first = creating.parametersForPresignedURL("01", "key", 1);
    const auto last = creating.parametersForPresignedURL("01", "key", 10'000);
    EXPECT_EQ(first.path(), last.path());
    // The part number travels as a decimal string in the query, not in the path, and is neither
    // padded nor shifted: 1 gives "1" and 10,000 gives "10000".
    EXPECT_EQ(first.queryItems(), (QueryItems{{"parentId", "01"}, {"key", "key"}, {"partNumber", "1"}}));
    EXPECT_EQ(last.queryItems(), (QueryItems{{"parentId", "01"}, {"key", "key"}, {"partNumber", "10000"}}));
    EXPECT_EQ(modifying.parametersForPresignedURL("42", "key", 3).queryItems(),
              (QueryItems{{"fileId", "42"}, {"key", "key"}, {"partNumber", "3"}}));

    const auto complete = creating.parametersForCompleting("01", "key", {"a", "b"}, "x.txt", std::nullopt);
    EXPECT_EQ(complete.parameter.path(), "/api/v1/uploads/complete");
    EXPECT_EQ(json::parse(complete.body),
              (json{{"parentId", "01"}, {"key", "key"}, {"eTags", {"a", "b"}}, {"name", "x.txt"}}));
    // New contents keep the file's name, whatever name is given.
    const auto one = modifying.parametersForCompleting("42", "key", {"b", "a"}, "one.txt", std::nullopt);
    const auto other = modifying.parametersForCompleting("42", "key", {"b", "a"}, "other.txt", std::nullopt);
    // Equal bodies for two different names show that the modifying family drops the name. The tags
    // are given as b, a and must come out in that order, not sorted.
    EXPECT_EQ(one.body, other.body);
    EXPECT_EQ(json::parse(one.body), (json{{"fileId", "42"}, {"key", "key"}, {"eTags", {"b", "a"}}}));
    EXPECT_EQ(one.parameter.path(), "/api/v1/file_uploads/complete");

    EXPECT_EQ(creating.parametersForAborting("01", "key").queryItems(), (QueryItems{{"parentId", "01"}, {"key", "key"}}));
    EXPECT_EQ(modifying.parametersForAborting("42", "key").queryItems(), (QueryItems{{"fileId", "42"}, {"key", "key"}}));
    EXPECT_EQ(modifying.parametersForAborting("42", "key").route().method, HTTPMethod::delete_);
}

// The byte 0xff cannot occur in UTF-8, so the JSON library refuses to write the string. Both
// create builders log this under their own label and let the error through; the completing builder
// throws as well but logs nothing, which is why the log is cleared before that check.
TEST(UploadParameters, AnUnencodableCreateBodyIsLoggedAndThrown) {
    LogCapture log;
    const CreatingMultiPartUploadParameter creating(AppLog("Extension.CreatingMultiPartUploadParameter"));
    const ModifyingMultiPartUploadParameter modifying(AppLog("Extension.ModifyingMultiPartUploadParameter"));
    const std::string notUTF8 = "\xff\xfe";
    EXPECT_ANY_THROW(creating.parametersForCreating(notUTF8, 1));
    EXPECT_TRUE(log.contains("❌️ parametersForCreating (create) failed: "));
    EXPECT_ANY_THROW(modifying.parametersForCreating(notUTF8, 1));
    EXPECT_TRUE(log.contains("❌️ parametersForCreating (modify) failed: "));
    log.clear();
    EXPECT_ANY_THROW(creating.parametersForCompleting(notUTF8, "key", {}, "x", std::nullopt));
    EXPECT_TRUE(log.entries().empty());
}

// Semaphore: the caller of each request runs in a task of its own.
class SemaphoreTest : public ::testing::Test {
protected:
    // Starts a request in a new task; its outcome goes to `granted` or
    // `cancelled` in the order they happen.
    foundation::Task request(int name) {
        return foundation::Task([this, name] {
            try {
                semaphore.acquire();
                // Locked only once acquire has returned. Holding the mutex during the wait would
                // block grantedNow and the other tasks that have an outcome to record.
                std::lock_guard lock(mutex);
                granted.push_back(name);
            } catch (const foundation::CancellationError&) {
                std::lock_guard lock(mutex);
                cancelled.push_back(name);
            }
        });
    }
    // Each request runs in its own task, so two started in a row could join the queue in either
    // order. Waiting for the count between them fixes who came first. The deadline turns a lost
    // waiter into a failed assertion instead of a hang.
    void waitForWaiters(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (semaphore.waiterCount() != count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(semaphore.waiterCount(), count);
    }
    std::vector<int> grantedNow() {
        std::lock_guard lock(mutex);
        return granted;
    }

    AsyncSemaphore semaphore{4};
    std::mutex mutex;
    std::vector<int> granted, cancelled;
};

// The four slots are used up first, so the three requests must queue. The second then drops out,
// and two releases have to reach the first and the third, in that order.
TEST_F(SemaphoreTest, SlotsGoToTheWaitersInTheOrderTheyCame) {
    for (int i = 0; i < 4; ++i) semaphore.acquire();  // at once
    EXPECT_EQ(semaphore.availableSlots(), 0);
    auto first = request(1);
    waitForWaiters(1);
    auto second = request(2);
    waitForWaiters(2);
    auto third = request(3);
    waitForWaiters(3);
    // The second leaves the queue with the cancellation error.
    second.cancel();
    second.wait();
    // Read without the mutex: the second task has ended, and the other two are still waiting with
    // nothing to record.
    EXPECT_EQ(cancelled, std::vector<int>{2});
    waitForWaiters(2);
    // With waiters present a release hands its slot to the oldest one instead of raising the free
    // count.
    semaphore.release();
    first.wait();
    EXPECT_EQ(grantedNow(), std::vector<int>{1});
    semaphore.release();
    third.wait();
    EXPECT_EQ(grantedNow(), (std::vector<int>{1, 3}));
    // Cancelling after the grant changes nothing.
    third.cancel();
    // Still 0: both releases went straight to waiters, and cancelling a task that already holds
    // its slot does not give the slot back.
    EXPECT_EQ(semaphore.availableSlots(), 0);
    EXPECT_EQ(semaphore.waiterCount(), 0u);
    // With nobody waiting a release adds a slot, past the first count too.
    for (int i = 0; i < 5; ++i) semaphore.release();
    EXPECT_EQ(semaphore.availableSlots(), 5);
}

// Cancellation matters only when acquire would have to wait. The first half leaves slots free and
// the cancelled task gets one; the second uses them up and the same call throws.
TEST_F(SemaphoreTest, ACancelledTaskGetsAFreeSlotButNeverWaits) {
    std::atomic<bool> go{false};
    foundation::Task withSlot([&] {
        while (!go) std::this_thread::sleep_for(1ms);
        semaphore.acquire();  // cancelled, yet a slot is free
    });
    // The task spins on the flag until the cancellation has been requested, so acquire is sure to
    // run in a task that is already cancelled. Setting the flag first would make the outcome a
    // matter of timing.
    withSlot.cancel();
    go = true;
    withSlot.value();
    // One of the four slots is held by the ended task; nothing gives it back, so the loop below
    // needs only three to reach 0.
    EXPECT_EQ(semaphore.availableSlots(), 3);

    for (int i = 0; i < 3; ++i) semaphore.acquire();
    std::atomic<bool> go2{false};
    foundation::Task without([&] {
        while (!go2) std::this_thread::sleep_for(1ms);
        semaphore.acquire();
    });
    without.cancel();
    go2 = true;
    without.wait();
    // The wait above only lets the task end; value is what throws the error the task ended with.
    EXPECT_TRUE(throwsA<foundation::CancellationError>([&] { without.value(); }));
    // The refused call leaves no entry in the queue. One left behind would swallow a later
    // release.
    EXPECT_EQ(semaphore.waiterCount(), 0u);
    EXPECT_EQ(semaphore.availableSlots(), 0);
}

TEST(UploadTaskRegistry, CancelsWhatItHoldsAndWhatComesAfter) {
    foundation::URLSession session;
    std::atomic<int> cancelledTransfers{0};
    // Makes a transfer whose completion handler counts only the cancellation error, so a transfer
    // that ended for another reason would leave the total short.
    const auto transfer = [&] {
        return session.dataTask(foundation::URL("http://127.0.0.1:9/never"),
                                [&](auto, auto, std::optional<foundation::Error> error) {
                                    if (error && error->is(foundation::NSURLErrorDomain, foundation::NSURLErrorCancelled))
                                        ++cancelledTransfers;
                                });
    };
    UploadTaskRegistry registry;
    registry.cancelAll();  // empty: only marks it cancelled
    EXPECT_TRUE(registry.isCancelled());
    const auto late = transfer();
    // Cancelling is a lasting state, not a single sweep: a transfer that is registered late must
    // not escape it, so the registry cancels it on arrival.
    registry.registerTask(late);  // cancelled at once, not kept
    EXPECT_EQ(registry.count(), 0u);
    registry.cancelAll();
    EXPECT_EQ(registry.count(), 0u);

    UploadTaskRegistry open;
    const auto kept = transfer(), other = transfer();
    open.registerTask(kept);
    open.registerTask(other);
    EXPECT_EQ(open.count(), 2u);
    EXPECT_FALSE(open.isCancelled());
    open.cancelAll();
    EXPECT_EQ(open.count(), 0u);
    // Completion handlers may run after cancelAll has returned, so the total is polled with a
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (cancelledTransfers < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The three are the late one from the first registry and the two that the second one held.
    EXPECT_EQ(cancelledTransfers, 3);
    // Completed transfers are not kept for later.
    open.registerTask(transfer());
    // This registry was cancelled above, so the new transfer is turned away like the late one and
    // the count stays 0.
    EXPECT_EQ(open.count(), 0u);
}

class ChunkReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane-chunks.XXXXXX").string();
        // mkdtemp writes the final name over the X's, so it needs the string's own writable
        // buffer.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        dir = pattern;
        std::filesystem::create_directory(dir / "tmp");
        // 100 bytes more than one read, so that a range can cross the border between two reads.
        source.resize(FileChunkReader::maximumReadLength + 100);
        // The values repeat every 251 bytes. As 251 is an odd prime, data shifted by a power of
        // two, such as one read length, never matches by chance. Byte 0 is 5, byte 1 is 136, byte
        // 2 is 267 mod 251 = 16.
        for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>((i * 131 + 5) % 251);
        // The stream is a temporary, so the file is closed and complete at the end of this
        // statement.
        std::ofstream(dir / "source.bin", std::ios::binary).write(source.data(), static_cast<std::streamsize>(source.size()));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Base64 of the raw digest, not of its hex text.
    std::string md5(std::string_view bytes) { return foundation::base64EncodedString(foundation::MD5::hash(bytes)); }
    std::size_t filesInTmp() {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir / "tmp"), {}));
    }

    std::filesystem::path dir;
    std::string source;
};

TEST_F(ChunkReaderTest, CopiesExactlyTheRangeWithItsDigest) {
    FileChunkReader reader(dir / "source.bin", dir / "tmp");
    const std::int64_t piece = FileChunkReader::maximumReadLength;
    struct Case {
        std::int64_t lower, upper;
    };
    // Around the 8 MiB read length, out of order, and a range read twice.
    std::set<std::string> names;
    // Upper bounds are exclusive: the first range is exactly one read, the second one byte longer
    // than a read, and {3, 3} is empty yet still gets its own file and digest. Going back to lower
    // offsets shows that no read relies on where the last one stopped.
    for (const Case c : {Case{0, piece}, Case{50, piece + 51}, Case{10, 20}, Case{0, piece}, Case{3, 3}}) {
        const auto chunk = reader.readToTempFile({c.lower, c.upper});
        const std::string expected = source.substr(static_cast<std::size_t>(c.lower),
                                                   static_cast<std::size_t>(c.upper - c.lower));
        EXPECT_EQ(read(chunk.url), expected) << c.lower;
        EXPECT_EQ(chunk.contentMD5, md5(expected)) << c.lower;
        EXPECT_EQ(chunk.url.parent_path(), dir / "tmp");
        EXPECT_EQ(chunk.url.extension(), ".part");
        EXPECT_EQ(chunk.url.stem().string().size(), 36u);
        names.insert(chunk.url.filename());
    }
    // Five names for five calls: reading 0 to piece twice makes two files, so one part cannot
    // overwrite another.
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(reader.readToTempFile({0, 0}).contentMD5, "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST_F(ChunkReaderTest, FailuresLeaveNoPartFile) {
    FileChunkReader reader(dir / "source.bin", dir / "tmp");
    const auto size = static_cast<std::int64_t>(source.size());
    // Only 10 of the 20 bytes asked for exist. The reader must fail rather than hand out a short
    // part, and must remove what it had begun to write.
    EXPECT_TRUE(isLocalFailure([&] { reader.readToTempFile({size - 10, size + 10}); }));
    EXPECT_EQ(filesInTmp(), 0u);
    // The reader goes on serving after a failure.
    EXPECT_EQ(read(reader.readToTempFile({size - 10, size}).url), source.substr(source.size() - 10));

    // A missing source shows when the reader is made, as a system error; a missing temporary
    // folder shows only at the first read, as a local failure.
    EXPECT_TRUE(throwsA<std::system_error>([&] { FileChunkReader(dir / "missing.bin", dir / "tmp"); }));
    LogCapture log;
    FileChunkReader nowhere(dir / "source.bin", dir / "no-such-folder");
    EXPECT_TRUE(isLocalFailure([&] { nowhere.readToTempFile({0, 1}); }));
    // Checked up to the slash only, since the file name after it differs from call to call.
    EXPECT_TRUE(log.contains("Failed to create temp file at " + (dir / "no-such-folder").string() + "/"));
}

TEST(ETagLookup, TheFirstFieldOfThatNameInAnyCaseWithoutOnePairOfQuotes) {
    struct Case {
        std::vector<foundation::HTTPHeaderFields::Field> fields;
        std::optional<std::string> eTag;
    };
    // Quotes go only as a pair, and only one pair: a lone quote stays as it is, and two pairs
    // around x leave one. With two fields of the name the earlier wins, even if its case differs
    // from the usual spelling. No such field gives no value, not an empty string.
    const Case cases[] = {
        {{{"ETag", "\"abc\""}}, "abc"},
        {{{"ETag", "abc"}}, "abc"},
        {{{"Content-Length", "0"}, {"ETAG", "\"up\""}}, "up"},
        {{{"etag", "\""}}, "\""},
        {{{"ETag", "\"\"x\"\""}}, "\"x\""},
        {{{"etag", "first"}, {"ETag", "second"}}, "first"},
        {{{"Content-Length", "0"}}, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(eTag(foundation::HTTPHeaderFields::received(cases[i].fields)), cases[i].eTag) << i;
    }
}

TEST(Retry, AttemptsAreCountedAndOnlyTheLastErrorLeaves) {
    LogCapture log;
    // The loop sends nothing itself; its uploader needs a connection all the same.
    const auto settings = std::filesystem::temp_directory_path() / ("orvane-retry-" + std::to_string(::getpid()) + ".json");
    // A settings file for the one backend this test names; the variable set below points to it.
    std::ofstream(settings) << R"({"local": {"domain": "127.0.0.1:9"}})";
    ::setenv("ORVANE_BACKENDS_FILE", settings.c_str(), 1);
    const PartUploader uploader{WebConnection(OrvaneBackend::forDomain("127.0.0.1:9"), false), AppLog("Extension")};
    ::unsetenv("ORVANE_BACKENDS_FILE");
    // The uploader is already built, so neither the file nor the variable is needed from here on.
    std::filesystem::remove(settings);
    int runs = 0;
    // With no attempts allowed the body never runs, and the answer is a local failure since there
    // is no error of its own to pass on.
    EXPECT_TRUE(isLocalFailure([&] { uploader.retry(0, 0.0, 2.0, [&] { ++runs; return std::string("x"); }); }));
    EXPECT_EQ(runs, 0);
    // With a single attempt its error leaves with its own type, and nothing is logged as a retry.
    EXPECT_TRUE(throwsA<std::runtime_error>([&] {
        uploader.retry(1, 0.0, 2.0, [&]() -> std::string { ++runs; throw std::runtime_error("once"); });
    }));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(log.contains("Retry attempt"));
    // Every attempt fails with its own error; the last one is the answer.
    runs = 0;
    try {
        uploader.retry(3, 0.0, 2.0, [&]() -> std::string { throw std::runtime_error("attempt " + std::to_string(++runs)); });
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "attempt 3");
    }
    // Failures that are followed by another attempt are logged with their number. The third is the
    // last: it goes to the caller instead, so no line for it appears.
    EXPECT_TRUE(log.contains("❌️ Retry attempt #2 failed: attempt 2"));
    EXPECT_FALSE(log.contains("Retry attempt #3"));
    EXPECT_EQ(uploader.retry(3, 0.0, 2.0, [&] { return std::string("fine"); }), "fine");
}

}  // namespace
}  // namespace orvane
