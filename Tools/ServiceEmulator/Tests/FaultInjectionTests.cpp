/*
 * Arms faults over HTTP at /_emulator/faults, then sends ordinary storage requests to see how the
 * emulator misbehaves and when it stops. The fixture opens an upload before each test and put()
 * sends its first part, so a typical test arms a fault, puts once to see it, and puts again to see
 * that it is used up. Outcomes are read back through the /_emulator/ pages, which the path
 * prefixes armed here do not match, so looking never uses up a fault. The last two tests cover
 * refused faults and the reset.
 */
#include "Tools/ServiceEmulator/Tests/EmulatorFixture.h"

#include <chrono>
#include <thread>
#include <vector>

namespace orvane::emulator::testing {
namespace {

using nlohmann::json;

class FaultInjectionTest : public EmulatorTest {
protected:
    // Without a count a fault serves one matching request; the tests that put a second time rely
    // on that. A failed check here ends only arm(), not the test that called it.
    void arm(const json& fault) {
        auto result = client().Post("/_emulator/faults", fault.dump(), "application/json");
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 201) << result->body;
    }

    std::string key_ = std::string();
    void SetUp() override {
        EmulatorTest::SetUp();
        // The base SetUp has to run before emulator() is used. The declared size 4 is the length
        // of "body", which put() sends.
        key_ = emulator().state().createUpload(false, "110", 4).key;
    }
    httplib::Result put() { return putPart(key_, 1, "body", md5Base64("body")); }
};

TEST_F(FaultInjectionTest, StatusFaultAnswersTheNextNMatchingRequestsOnly) {
    arm({{"method", "PUT"}, {"pathPrefix", "/storage/"}, {"count", 2}, {"action", "status"}, {"status", 503},
         {"body", {{"code", "slow_down"}}}});
    // Another method or path does not consume the fault.
    EXPECT_EQ(client().Get("/storage/files/111")->status, 403);
    // The unmatched GET above got the storage's own 403 and not the armed 503, so both counts are
    // still there: two puts use them up and the third reaches the storage.
    for (int i = 0; i < 2; ++i) {
        auto result = put();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 503);
        EXPECT_EQ(parse(result)["code"], "slow_down");
    }
    EXPECT_EQ(put()->status, 200);
    EXPECT_TRUE(parse(client().Get("/_emulator/faults")).empty());
}

// A dropped request has no status to compare: the client gets an empty result, and the emulator's
// request log holds the PUT with status 0. The part must not have been stored either, and the next
// put must work normally.
TEST_F(FaultInjectionTest, DroppedConnectionGivesNoAnswerAndIsRecorded) {
    arm({{"pathPrefix", "/storage/uploads/"}, {"action", "drop"}});
    auto dropped = put();
    EXPECT_FALSE(dropped);
    // A new client asks for the log, so the question does not depend on the connection that was
    // just dropped.
    httplib::Client fresh("127.0.0.1", emulator().port());
    auto requests = parse(fresh.Get("/_emulator/requests"));
    bool seen = false;
    for (const auto& r : requests)
        if (r["method"] == "PUT" && r["status"] == 0) seen = true;
    EXPECT_TRUE(seen) << requests.dump();
    EXPECT_TRUE(parse(client().Get("/_emulator/uploads"))[0]["parts"].empty());
    EXPECT_EQ(put()->status, 200);
}

TEST_F(FaultInjectionTest, NoETagFaultStoresThePartButLeavesTheHeaderOut) {
    arm({{"method", "PUT"}, {"pathPrefix", "/storage/"}, {"action", "noETag"}});
    auto result = put();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_FALSE(result->has_header("ETag"));
    // The part is in the listing although its answer carried no ETag, so a client sees success
    // without the value it needs to complete the upload.
    EXPECT_EQ(parse(client().Get("/_emulator/uploads"))[0]["parts"].size(), 1u);
    EXPECT_TRUE(put()->has_header("ETag"));
}

TEST_F(FaultInjectionTest, DelayFaultHoldsTheAnswerBack) {
    arm({{"pathPrefix", "/storage/"}, {"action", "delay"}, {"delayMs", 400}});
    // The clock starts before the request, and only the lower bound is checked, because a busy
    // machine can make the answer later than 400 ms but never earlier.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(put()->status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

TEST_F(FaultInjectionTest, TheStorageCountsPartUploadsInFlightFromTheirArrival) {
    // The count of 3 gives each sender its own delay. The prefix covers uploads only, so the
    // polling of /_emulator/storage below is not held back.
    arm({{"pathPrefix", "/storage/uploads/"}, {"count", 3}, {"action", "delay"}, {"delayMs", 1500}});
    std::vector<std::thread> senders;
    for (std::uint64_t n = 1; n <= 3; ++n) {
        // n is captured by value because the loop changes it while earlier threads still run. Each
        // thread has its own client, so that the three requests can overlap. The bodies, such as
        // "part 1", are six bytes in an upload declared as four: the total is checked at
        // completion, not when a part arrives.
        senders.emplace_back([this, n] {
            httplib::Client own("127.0.0.1", emulator().port());
            own.set_read_timeout(60, 0);
            const std::string body = "part " + std::to_string(n);
            httplib::Headers headers{{"Content-MD5", md5Base64(body)}};
            EXPECT_EQ(own.Put(pathAndQuery(emulator().partAddress(key_, n)).c_str(), headers, body,
                              "application/octet-stream")->status, 200);
        });
    }
    // The three are held by the delay together, however late each arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls the peak and not the current count, since the peak stays at 3 even if a poll comes
    // after the parts have finished.
    while (parse(client().Get("/_emulator/storage"))["peakPartUploadsInFlight"] != 3 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reached after a timeout too, because the loop above only falls through: destroying a thread
    // that was not joined would terminate the test program.
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(parse(client().Get("/_emulator/storage")),
              (json{{"partUploadsInFlight", 0}, {"peakPartUploadsInFlight", 3}}));
    // A download is no part upload; the peak starts again when asked.
    EXPECT_EQ(client().Get("/storage/files/111")->status, 403);
    // After the peak is cleared, a single put must bring it to 1; a peak that was kept would still
    // read 3.
    ASSERT_EQ(client().Delete("/_emulator/storage/peak")->status, 200);
    EXPECT_EQ(put()->status, 200);
    EXPECT_EQ(parse(client().Get("/_emulator/storage")),
              (json{{"partUploadsInFlight", 0}, {"peakPartUploadsInFlight", 1}}));
}

TEST_F(FaultInjectionTest, BadFaultsAreRefusedNamingTheField) {
    struct Case {
        json fault;
        std::string field;
    };
    // Each fault breaks one rule: the prefix is missing, lacks its leading slash or points into
    // /_emulator/; the action is unknown; 99 is below the three-digit HTTP statuses; a count of 0
    // would never fire; "when" is no known field.
    const Case cases[] = {
        {{{"action", "drop"}}, "pathPrefix"},
        {{{"pathPrefix", "storage"}, {"action", "drop"}}, "pathPrefix"},
        {{{"pathPrefix", "/_emulator/reset"}, {"action", "drop"}}, "pathPrefix"},
        {{{"pathPrefix", "/storage/"}, {"action", "explode"}}, "action"},
        {{{"pathPrefix", "/storage/"}, {"action", "status"}, {"status", 99}}, "status"},
        {{{"pathPrefix", "/storage/"}, {"action", "drop"}, {"count", 0}}, "count"},
        {{{"pathPrefix", "/storage/"}, {"action", "drop"}, {"when", "now"}}, "when"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto result = client().Post("/_emulator/faults", cases[i].fault.dump(), "application/json");
        ASSERT_TRUE(result) << "case " << i;
        EXPECT_EQ(result->status, 400) << "case " << i;
        // rfind with position 0 tests only the start of the message, so "count: ..." passes for
        // the field "count" while a mention further on does not.
        EXPECT_EQ(parse(result)["message"].get<std::string>().rfind(cases[i].field + ":", 0), 0u)
            << "case " << i << ": " << result->body;
    }
}

TEST_F(FaultInjectionTest, ResetReturnsToTheSeedAndClearsFaults) {
    ASSERT_EQ(client().Post("/_emulator/items/folders", R"({"parentId": "100", "name": "New"})", "application/json")
                  ->status,
              200);
    ASSERT_EQ(client().Post("/_emulator/items/111/trash", "", "application/json")->status, 200);
    // Nothing here requests a path under /api/, so the fault is still armed when the reset comes.
    // The upload opened by SetUp is likewise still open, which gives the checks of both lists
    // something to clear.
    arm({{"pathPrefix", "/api/"}, {"action", "drop"}});
    ASSERT_EQ(client().Post("/_emulator/reset", "", "application/json")->status, 200);
    EXPECT_TRUE(adminItemAt("Sales/New").is_null());
    EXPECT_EQ(adminItemAt("Sales/Docs/plan.txt")["id"], "111");
    EXPECT_EQ(client().Get("/_emulator/items/111/content")->body, "the plan");
    EXPECT_TRUE(parse(client().Get("/_emulator/faults")).empty());
    EXPECT_TRUE(parse(client().Get("/_emulator/uploads")).empty());
    EXPECT_TRUE(parse(client().Get("/_emulator/events")).empty());
}

} // namespace
} // namespace orvane::emulator::testing
