// Data, download and upload tasks against a local server: what is sent, what
// comes back, where downloaded files go, and progress.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <numeric>
#include <random>

#include "Platform/Foundation/Tests/URLSessionTestSupport.h"
#include "Platform/Foundation/URLError.h"
#include "Platform/Foundation/URLSession.h"

namespace foundation {
namespace {

using namespace testing;

// Sends data, upload and download transfers through one session to a local server and compares
// what arrived at each end. Bodies come from a seeded generator, so a given size and seed yield
// the same bytes on every run. The fixture serves the common routes; tests that need a special
// handler add it to the running server before they send a request. Where timing matters, handler
// and test wait for each other through a gate, a counter or a shared progress object. The download
// tests also look into the session's directory to see which files remain.
std::string binaryPayload(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string payload(size, '\0');
    for (auto& c : payload) c = static_cast<char>(random());
    return payload;
}

class URLSessionTests : public ::testing::Test {
protected:
    void SetUp() override {
        server.server.Get("/status", [](const httplib::Request& request, httplib::Response& response) {
            // Differs from the usual 200, so the test can tell that the status is passed through
            // and that a redirect ended here.
            response.status = 201;
            response.set_header("ETag", "\"abc\"");
            response.set_header("X-Repeat", "one");
            response.set_header("X-Repeat", "two");
            // Echo what the client sent, to check headers went out as set.
            response.set_content(request.get_header_value("Authorization") + "|" +
                                     request.get_header_value("Content-MD5"),
                                 "text/plain");
        });
        server.server.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("no such thing", "text/plain");
        });
        server.server.Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
            // The target is only a path, so the client has to resolve it against the URL it asked
            // for.
            response.set_redirect("/status");
        });
        // Method and received Content-Length go back in header fields of their own, so the test
        // sees them even when the body is empty.
        auto echo = [](const httplib::Request& request, httplib::Response& response) {
            response.set_header("X-Method", request.method);
            response.set_header("X-Length", request.get_header_value("Content-Length"));
            response.set_content(request.body, "application/octet-stream");
        };
        server.server.Post("/echo", echo);
        server.server.Put("/echo", echo);
        server.server.Patch("/echo", echo);
        server.server.Delete("/echo", echo);
        server.server.Get("/echo", echo);
        server.server.Get("/payload", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(payload, "application/octet-stream");
        });
        server.start();
    }

    // Declared first: destroyed after the server that serves it.
    std::string payload = binaryPayload(3 * 1024 * 1024 + 17, 7);
    // Declared before the server, so it outlives the handler threads that may still be waiting on
    // it.
    Gate resumeReading;
    TestServer server;
    TemporaryDirectory downloads;
    // Last member, so it is destroyed first, while its directory and the server still exist.
    URLSession session{downloads.path()};
};

TEST_F(URLSessionTests, StatusHeadersAndSentHeaders) {
    URLRequest request(server.url("/status"));
    request.setValue("Bearer t0ken", "Authorization");
    request.setValue("1B2M2Y8AsgTpgAmY7PhCfg==", "Content-MD5");
    auto [data, response] = session.data(request);
    EXPECT_EQ(response.statusCode(), 201);
    // Sent as "ETag" and looked up in two other spellings: field names are matched without regard
    // to case.
    EXPECT_EQ(response.valueForHTTPHeaderField("etag"), "\"abc\"");
    EXPECT_EQ(response.valueForHTTPHeaderField("ETAG"), "\"abc\"");
    // Fields that repeat are joined in the order they came, with a comma and a space between them.
    EXPECT_EQ(response.valueForHTTPHeaderField("x-repeat"), "one, two");
    EXPECT_EQ(response.url(), request.url());
    EXPECT_EQ(text(data), "Bearer t0ken|1B2M2Y8AsgTpgAmY7PhCfg==");

    // A 404 is an answer, not an error.
    auto missing = session.data(URLRequest(server.url("/missing")));
    EXPECT_EQ(missing.response.statusCode(), 404);
    EXPECT_EQ(text(missing.data), "no such thing");

    // Redirects are followed; the response names the URL that answered.
    auto redirected = session.data(URLRequest(server.url("/redirect")));
    // The 201 belongs to /status; a redirect that was not followed would show its own 3xx status.
    EXPECT_EQ(redirected.response.statusCode(), 201);
    EXPECT_EQ(redirected.response.url(), server.url("/status"));
    EXPECT_FALSE(redirected.response.valueForHTTPHeaderField("Location")) << "fields of the redirect kept";
}

TEST_F(URLSessionTests, BodiesRoundTripForEveryMethod) {
    TemporaryDirectory files;
    const auto bodyFile = files.path() / "body";
    writeFile(bodyFile, payload);

    // Empty expected values are filled in by the loop. The PUT body is built with an explicit
    // length of 6, because it starts with a zero byte that would otherwise end the string at once.
    struct Case {
        const char* method;
        std::optional<std::string> memoryBody;
        bool fileBody;
        std::string expectedBody;
        std::string expectedLength;
    } cases[] = {
        {"POST", binaryPayload(256 * 1024, 1), false, "", ""},
        {"PUT", std::string("\0\1\2\r\n\xff", 6), false, "", ""},
        {"PATCH", std::nullopt, true, "", ""},
        {"POST", std::nullopt, false, "", "0"},  // no body: Content-Length 0
        {"DELETE", std::nullopt, false, "", ""},
        {"GET", std::nullopt, false, "", ""},
    };
    for (auto& c : cases) {
        if (c.memoryBody) c.expectedBody = *c.memoryBody;
        if (c.fileBody) c.expectedBody = payload;
        // The 256 KiB POST expects "262144" and the PATCH from the file "3145745". The POST
        // without a body keeps its given "0", while DELETE and GET keep the empty string, which
        // means that no Content-Length was sent.
        if (c.expectedLength.empty() && !c.expectedBody.empty()) c.expectedLength = std::to_string(c.expectedBody.size());

        URLRequest request(server.url("/echo"));
        request.setHTTPMethod(c.method);
        if (c.memoryBody) request.setHTTPBody(*c.memoryBody);
        if (c.fileBody) request.setHTTPBodyFile(bodyFile);
        auto [data, response] = session.data(request);
        EXPECT_EQ(response.statusCode(), 200) << c.method;
        EXPECT_EQ(response.valueForHTTPHeaderField("X-Method"), c.method);
        EXPECT_EQ(response.valueForHTTPHeaderField("X-Length").value_or(""), c.expectedLength) << c.method;
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(text(data) == c.expectedBody) << c.method << ": body differs";
    }
}

TEST_F(URLSessionTests, DownloadTaskHandsOverATemporaryFileAndRemovesItUnlessTaken) {
    TemporaryDirectory destination;
    const auto kept = destination.path() / "kept";

    Recorder taken;
    // The recorder reads the file and then renames it to `kept`, both inside the handler, which is
    // the last moment the file is sure to exist.
    session.downloadTask(server.url("/payload"), taken.download(kept))->resume();
    const Recorded& first = taken.wait();
    ASSERT_FALSE(first.error) << first.error->localizedDescription();
    ASSERT_TRUE(first.file);
    // The recorded path is the one the handler was given, before the move, so it still names the
    // session's directory.
    EXPECT_EQ(first.file->parent_path(), downloads.path());
    // Exactly read and write for the owner. Renaming keeps the mode, so the moved file shows how
    // the temporary one was created.
    EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << "the file must not be readable by others";
    EXPECT_TRUE(first.fileContents == payload);
    EXPECT_EQ(first.response->statusCode(), 200);
    EXPECT_TRUE(readFile(kept) == payload);

    Recorder ignored;
    // Without a destination the handler reads the file but leaves it in place, so removing it
    // falls to the session.
    session.downloadTask(server.url("/payload"), ignored.download())->resume();
    const Recorded& second = ignored.wait();
    ASSERT_TRUE(second.file);
    EXPECT_TRUE(second.fileContents == payload);
    // Removed once the handler returned; the session's directory is empty.
    for (int i = 0; i < 300 && downloads.entryCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // wait() can return while the handler is still finishing, and the removal comes after that.
    // The loop above therefore allows up to 300 times 10 ms, about 3 seconds, before this check
    // counts.
    EXPECT_EQ(downloads.entryCount(), 0u);
}

TEST_F(URLSessionTests, BlockingDownloadOwnsTheFileUntilMoved) {
    TemporaryDirectory destination;
    std::filesystem::path dropped;
    {
        // The result owns the file only within this block; leaving it destroys the result and with
        // it the file.
        auto result = session.download(URLRequest(server.url("/payload")));
        dropped = result.file.path();
        EXPECT_TRUE(readFile(dropped) == payload);
    }
    EXPECT_FALSE(std::filesystem::exists(dropped)) << "a file nobody took is removed";

    auto result = session.download(URLRequest(server.url("/payload")));
    result.file.moveTo(destination.path() / "moved");
    // After the move the result no longer names a file, so its destruction cannot remove the one
    // that was moved.
    EXPECT_TRUE(result.file.path().empty());
    EXPECT_TRUE(readFile(destination.path() / "moved") == payload);
    EXPECT_EQ(downloads.entryCount(), 0u);
}

TEST_F(URLSessionTests, FailedDownloadLeavesNoFile) {
    server.server.Get("/drop", [](const httplib::Request&, httplib::Response& response) {
        // Announces more than it sends, then closes: the body is cut short.
        response.set_content_provider(1000000, "application/octet-stream",
                                      [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          // 7 of the announced 1000000 bytes go out, and returning
                                          // false then makes the server give up on the response.
                                          sink.write("partial", 7);
                                          return false;
                                      });
    });
    Recorder recorder;
    session.downloadTask(server.url("/drop"), recorder.download())->resume();
    const Recorded& outcome = recorder.wait();
    EXPECT_EQ(errorCode(outcome.error), NSURLErrorNetworkConnectionLost);
    EXPECT_FALSE(outcome.file);
    // The status and headers did arrive, yet a transfer that breaks off reports only its error.
    EXPECT_FALSE(outcome.response);
    // Checked at once, without polling: after a failure no partial file may be left by the time
    // the handler has reported.
    EXPECT_EQ(downloads.entryCount(), 0u);
}

// The figure is a high-water mark that never falls, in kilobytes on Linux. It covers the whole
// process, including the test server, so a difference shows only growth beyond the earlier peak.
long peakResidentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(URLSessionTests, UploadStreamsALargeFileWithoutReadingItIntoMemory) {
    constexpr std::size_t kSize = 96u * 1024 * 1024;
    constexpr std::size_t kChunk = 1024 * 1024;
    TemporaryDirectory files;
    const auto file = files.path() / "large";
    std::uint64_t sentSum = 0;
    {
        std::ofstream out(file, std::ios::binary);
        std::string chunk(kChunk, '\0');
        for (std::size_t offset = 0; offset < kSize; offset += kChunk) {
            // Each chunk is shifted by its number, so a lost, repeated or swapped chunk changes
            // the data. Byte 3 of chunk 2 is 2 + 93 = 95, and the 96 chunks all differ because the
            // shift stays below 256.
            for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>((offset / kChunk + i * 31) & 0xff);
            // The sum depends on the order of the bytes and wraps modulo 2^64, which is well
            // defined for unsigned integers. Leading zero bytes do not change it, so the byte
            // count is compared as well.
            for (unsigned char c : chunk) sentSum = sentSum * 1099511628211ull + c;
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    // Written on a server thread and read by the test. The handler stores both before its answer
    // goes out, so they are final once upload() has returned.
    std::atomic<std::uint64_t> receivedBytes{0}, receivedSum{0};
    // Taking a ContentReader delivers the body in pieces instead of collecting it in request.body.
    // The server shares this process, so a collected body would count towards the memory measured
    // below.
    server.server.Put("/upload", [&](const httplib::Request&, httplib::Response& response,
                                     const httplib::ContentReader& reader) {
        std::uint64_t count = 0, sum = 0;
        reader([&](const char* data, std::size_t length) {
            // The running sum carries over from piece to piece, so it does not matter where the
            // body was split. The cast matches the sender's unsigned bytes; a plain char may be
            // negative.
            for (std::size_t i = 0; i < length; ++i) sum = sum * 1099511628211ull + static_cast<unsigned char>(data[i]);
            count += length;
            return true;
        });
        receivedBytes = count;
        receivedSum = sum;
        response.set_header("ETag", "\"part\"");
        response.status = 200;
    });

    // Taken after the file is written and the chunk buffer is gone, so preparing the file is not
    // counted as growth.
    const long before = peakResidentKilobytes();
    URLRequest request(server.url("/upload"));
    request.setHTTPMethod("PUT");
    request.setValue("application/octet-stream", "Content-Type");
    auto [data, response] = session.upload(request, file);
    // Kilobytes to MiB, rounded down: a growth of 8700 kilobytes gives 8.
    const long grownMiB = (peakResidentKilobytes() - before) / 1024;

    EXPECT_EQ(response.statusCode(), 200);
    EXPECT_EQ(response.valueForHTTPHeaderField("etag"), "\"part\"");
    EXPECT_EQ(receivedBytes.load(), kSize);
    EXPECT_EQ(receivedSum.load(), sentSum);
    // Reading the file whole would grow the peak by its 96 MiB.
    EXPECT_LT(grownMiB, 32) << "the upload did not stream";
}

TEST_F(URLSessionTests, AnUploadFileThatShrinksWhileSentFailsInsteadOfHanging) {
    TemporaryDirectory files;
    const auto file = files.path() / "shrinking";
    {
        std::ofstream out(file, std::ios::binary);
        std::string chunk(1024 * 1024, 'z');
        for (int i = 0; i < 64; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    server.server.Put("/shrink", [this](const httplib::Request&, httplib::Response& response,
                                        const httplib::ContentReader& reader) {
        bool first = true;
        reader([&](const char*, std::size_t) {
            if (first) {
                // Only the first piece stalls the handler. While it waits nothing more is read, so
                // the connection's buffers fill up and the client cannot get all 64 MiB out.
                first = false;
                server.arrived.increment();
                resumeReading.wait();
            }
            return true;
        });
        response.status = 200;
    });
    URLRequest request(server.url("/shrink"));
    request.setHTTPMethod("PUT");
    Recorder recorder;
    session.uploadTask(request, file, recorder.data())->resume();
    // Waiting for the first piece makes sure the size was announced and sending has begun. Cutting
    // the file earlier would merely upload a shorter file.
    ASSERT_TRUE(server.arrived.waitFor(1));
    // The Content-Length sent promised 64 MiB; only a few have been read yet.
    std::filesystem::resize_file(file, 0);
    // Opened only after the file was cut, so that when sending goes on the client meets the early
    // end of the file.
    resumeReading.open();
    EXPECT_EQ(errorCode(recorder.wait().error), NSURLErrorRequestBodyStreamExhausted);
}

TEST_F(URLSessionTests, UploadTaskProgressCountsSentBytesAndRollsIntoAParent) {
    TemporaryDirectory files;
    const auto file = files.path() / "part";
    writeFile(file, payload);
    server.server.Put("/part", [](const httplib::Request& request, httplib::Response& response) {
        // The tag carries the number of bytes received, so the test can tell from the answer that
        // the whole file arrived.
        response.set_header("ETag", "\"" + std::to_string(request.body.size()) + "\"");
    });

    // The parent's total equals the share given to the child below, so the finished upload alone
    // brings it to 1.0.
    auto parent = Progress::create(static_cast<std::int64_t>(payload.size()));
    URLRequest request(server.url("/part"));
    request.setHTTPMethod("PUT");
    Recorder recorder;
    auto task = session.uploadTask(request, file, recorder.data());
    task->setPriority(URLSessionTask::lowPriority);
    task->setCountOfBytesClientExpectsToSend(static_cast<std::int64_t>(payload.size()));
    parent->addChild(task->progress(), static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(task->kind(), URLSessionTask::Kind::upload);
    EXPECT_EQ(task->priority(), URLSessionTask::lowPriority);
    // A new task does nothing until resume(), which leaves time to set its priority and attach its
    // progress first.
    EXPECT_EQ(task->state(), URLSessionTask::State::suspended);
    task->resume();

    const Recorded& outcome = recorder.wait();
    ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
    EXPECT_EQ(outcome.response->valueForHTTPHeaderField("ETag"), "\"" + std::to_string(payload.size()) + "\"");
    // Read right after the handler has delivered, so the task must already count as completed when
    // it calls the handler.
    EXPECT_EQ(task->state(), URLSessionTask::State::completed);
    EXPECT_EQ(task->progress()->totalUnitCount(), static_cast<std::int64_t>(payload.size()));
    EXPECT_TRUE(task->progress()->isFinished());
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 1.0);
}

TEST_F(URLSessionTests, DownloadProgressMovesWhileTheBodyArrives) {
    // The server sends the second half only once the client's progress has
    // seen the first half: byte-level progress is live, not set at the end.
    constexpr std::size_t kHalf = 256 * 1024;
    // Empty until the task exists. The handler reads it on a server thread, so both sides take the
    // mutex.
    std::shared_ptr<Progress> observed;
    std::mutex observedMutex;
    std::atomic<bool> sawHalf{false};
    server.server.Get("/halves", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(2 * kHalf, "application/octet-stream",
                                      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          // The first call has offset 0 and sends at once. The
                                          // second has offset 262144 and waits until the client
                                          // has counted that many bytes.
                                          if (offset >= kHalf) {
                                              // At most 3000 rounds of 10 ms, about 30 seconds.
                                              // After that the second half is sent anyway, and
                                              // sawHalf stays false, so progress that never moves
                                              // fails the test and does not hang it.
                                              for (int i = 0; i < 3000; ++i) {
                                                  std::lock_guard lock(observedMutex);
                                                  if (observed && observed->completedUnitCount() >= static_cast<std::int64_t>(kHalf)) {
                                                      sawHalf = true;
                                                      break;
                                                  }
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                              }
                                          }
                                          // Each call sends exactly half whatever length is asked
                                          // for, so two calls make up the announced 524288 bytes.
                                          std::string half(kHalf, 'h');
                                          sink.write(half.data(), half.size());
                                          return true;
                                      });
    });
    // The child gets 100 of the 110 units, so a finished download leaves the parent at 100 and not
    // at its total.
    auto parent = Progress::create(110);
    Recorder recorder;
    auto task = session.downloadTask(server.url("/halves"), recorder.download());
    parent->addChild(task->progress(), 100);
    {
        std::lock_guard lock(observedMutex);
        // Set before resume(), so the handler finds it in place as soon as the request arrives.
        observed = task->progress();
    }
    task->resume();
    const Recorded& outcome = recorder.wait();
    ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
    EXPECT_TRUE(sawHalf);
    EXPECT_EQ(task->progress()->totalUnitCount(), static_cast<std::int64_t>(2 * kHalf));
    EXPECT_EQ(task->progress()->completedUnitCount(), static_cast<std::int64_t>(2 * kHalf));
    EXPECT_EQ(parent->completedUnitCount(), 100);
}

}  // namespace
}  // namespace foundation
