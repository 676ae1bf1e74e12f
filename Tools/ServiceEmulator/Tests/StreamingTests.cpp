// Large files pass through the emulator in chunks: its memory does not grow
// with the size of the parts it stores, the file it assembles or the file it
// serves. Measured on the real program's peak resident size.

#include "Common/WebService/WebService.h"
#include "Tools/ServiceEmulator/Tests/EmulatorFixture.h"
#include "Tools/ServiceEmulator/Tests/EmulatorProcess.h"

namespace orvane::emulator::testing {
namespace {

using nlohmann::json;
namespace WS = orvane::WebService;

// Three parts of this size: large enough that holding one part, let alone
// the file, would show clearly in the peak resident size.
constexpr std::size_t partSize = 24u << 20;
// Half a part: 25165824 / 2 / 1024 = 12288 KiB. A server that buffered even one whole part would
// go over it.
constexpr long allowedGrowthKiB = (partSize / 2) / 1024;

// Walks through a client's whole path against the real program: sign in, open an upload, send
// three parts, complete, download. The server is a separate process, so the 72 MiB that the test
// itself holds do not count in the measurement.
TEST(StreamingTest, LargeUploadAndDownloadDoNotGrowTheServersMemory) {
    TempDirectory directory;
    std::string seedPath = (directory.path / "seed.json").string();
    // The unnamed stream closes at the end of this statement, so the seed is fully written before
    // the program starts and reads it.
    std::ofstream(seedPath) << smallSeedText();
    EmulatorProcess process({"--seed", seedPath, "--state", (directory.path / "state").string()});
    // Waiting for this line also waits until the server is listening. No port is passed in, so it
    // is taken from the digits after the last colon.
    std::string line = process.firstLine();
    ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line;
    int port = std::stoi(line.substr(line.rfind(':') + 1));
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    client.set_write_timeout(120, 0);

    auto body = WS::CredentialParameter::dataForCreate("test-client", "test-secret", {"alice", "wonderland"},
                                                       std::nullopt, std::nullopt);
    auto signedIn = client.Post(WS::CredentialParameter().path().c_str(), body, "application/json");
    ASSERT_TRUE(signedIn);
    httplib::Headers auth{{"Authorization", "Bearer " + json::parse(signedIn->body)["accessToken"].get<std::string>()}};
    // Uses EXPECT because the ASSERT macros return without a value, which a lambda that returns
    // json cannot do.
    auto post = [&](const std::string& path, const std::string& text) {
        auto r = client.Post(path.c_str(), auth, text, "application/json");
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        return r ? json::parse(r->body) : json();
    };

    // Warm up every path once with small bytes, then take the baseline.
    std::string key = post("/api/v1/uploads", WS::CreateMultiPartUploadParameter::bodyData("110", 3 * partSize))["key"];
    std::vector<std::string> parts;
    foundation::MD5 whole;
    for (int n = 0; n < 3; ++n) {
        std::string bytes(partSize, static_cast<char>('a' + n));
        // The parts are filled with a, b and c and have their mark at positions 0, 1 and 2, so
        // joining them in a wrong order changes the digest of the whole.
        bytes[n] = '!';
        // Has to come before the move below, which gives the bytes away.
        whole.update(bytes);
        parts.push_back(std::move(bytes));
    }
    std::string expectedMd5 = toHex(whole.finalize());
    // Taken before the first large request. The value is a high-water mark that never falls, so
    // even a short spike during the transfers stays visible at the end. It is -1 when it cannot be
    // read, which the next check catches.
    long baseline = process.peakResidentKiB();
    ASSERT_GT(baseline, 0);

    std::vector<std::string> etags;
    for (int n = 1; n <= 3; ++n) {
        WS::PresignedURLParameter p("110", key, static_cast<std::uint64_t>(n));
        auto address = client.Get((p.path() + "?" + encodeQuery(p.queryItems())).c_str(), auth);
        ASSERT_TRUE(address);
        // The answer holds a full URL, of which only path and query are used on the existing
        // client. The PUT sends no Authorization header, since the address carries its own
        // signature.
        std::string url = json::parse(address->body)["url"];
        const std::string& bytes = parts[static_cast<std::size_t>(n - 1)];
        auto put = client.Put(pathAndQuery(url).c_str(), {{"Content-MD5", md5Base64(bytes)}}, bytes,
                              "application/octet-stream");
        ASSERT_TRUE(put);
        ASSERT_EQ(put->status, 200) << put->body;
        // Collected in part order, the order in which completion expects them.
        etags.push_back(put->get_header_value("ETag"));
    }
    json file = post("/api/v1/uploads/complete", WS::CompleteMultiPartUploadParameter::bodyData(
                                                     "110", key, etags, "large.bin", std::nullopt));
    ASSERT_EQ(file["size"], 3 * partSize);

    auto link = client.Get(("/api/v1/items/" + file["id"].get<std::string>() + "/download").c_str(), auth);
    ASSERT_TRUE(link);
    foundation::MD5 received;
    std::uint64_t receivedSize = 0;
    // The receiver gets the body piece by piece and returns true to go on, so the test hashes the
    // download without holding it.
    auto download = client.Get(pathAndQuery(json::parse(link->body)["url"]).c_str(),
                               [&](const char* data, std::size_t length) {
        received.update(std::string_view(data, length));
        receivedSize += length;
        return true;
    });
    ASSERT_TRUE(download);
    EXPECT_EQ(receivedSize, 3 * partSize);
    EXPECT_EQ(toHex(received.finalize()), expectedMd5);

    // Read before the process is stopped, because its /proc entry has no memory figures
    // afterwards.
    long peak = process.peakResidentKiB();
    ::testing::Test::RecordProperty("peakGrowthKiB", std::to_string(peak - baseline));
    EXPECT_LT(peak - baseline, allowedGrowthKiB) << "baseline " << baseline << " KiB, peak " << peak << " KiB";
    kill(process.pid(), SIGTERM);
    // waitForExit gives -1 for a process killed by a signal, so 0 shows that the program caught
    // SIGTERM and ended by itself.
    EXPECT_EQ(process.waitForExit(), 0);
}

} // namespace
} // namespace orvane::emulator::testing
