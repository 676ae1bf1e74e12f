#include "Tools/ServiceEmulator/Sources/CommandLine.h"
#include "Tools/ServiceEmulator/Tests/EmulatorFixture.h"
#include "Tools/ServiceEmulator/Tests/EmulatorProcess.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

namespace orvane::emulator::testing {
namespace {

std::string writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

int portOf(const std::string& firstLine) {
    std::smatch match;
    static const std::regex pattern(R"(^listening on http://127\.0\.0\.1:([0-9]+)$)");
    if (!std::regex_match(firstLine, match, pattern)) return -1;
    return std::stoi(match[1].str());
}

int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

TEST(CommandLineTest, ParsesTheOptionsInBothForms) {
    EmulatorOptions a = parseCommandLine({"--seed", "s.json", "--port", "8080", "--state", "/tmp/x"});
    EXPECT_EQ(a.seedPath, "s.json");
    EXPECT_EQ(a.port, 8080);
    EXPECT_EQ(a.stateDirectory, std::filesystem::path("/tmp/x"));
    EmulatorOptions b = parseCommandLine({"--seed=s.json", "--port=0"});
    EXPECT_EQ(b.port, 0);
    EXPECT_FALSE(b.stateDirectory);
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {}, {"--port", "1"}, {"--seed"}, {"--seed", "s", "--port", "65536"}, {"--seed", "s", "--port", "8x"},
             {"--seed", "s", "--verbose"}})
        EXPECT_THROW(parseCommandLine(bad), CommandLineError) << ::testing::PrintToString(bad);
}

TEST(EmulatorProgramTest, PrintsItsAddressServesAndEndsCleanlyOnEachSignal) {
    TempDirectory directory;
    std::string seed = writeFile(directory.path / "seed.json", smallSeedText());
    for (int signal : {SIGTERM, SIGINT}) {
        EmulatorProcess process({"--seed", seed});
        int port = portOf(process.firstLine());
        ASSERT_GT(port, 0) << "signal " << signal;
        httplib::Client client("127.0.0.1", port);
        auto items = client.Get("/_emulator/items");
        ASSERT_TRUE(items);
        EXPECT_EQ(items->status, 200);
        kill(process.pid(), signal);
        EXPECT_EQ(process.waitForExit(), 0) << "signal " << signal;
    }
}

TEST(EmulatorProgramTest, ListensOnTheRequestedPortAndKeepsStateAcrossRuns) {
    TempDirectory directory;
    std::string seed = writeFile(directory.path / "seed.json", smallSeedText());
    std::string state = (directory.path / "state").string();
    int wanted = freePort();
    {
        EmulatorProcess process({"--seed", seed, "--port", std::to_string(wanted), "--state", state});
        ASSERT_EQ(portOf(process.firstLine()), wanted);
        httplib::Client client("127.0.0.1", wanted);
        auto created = client.Post("/_emulator/items/folders", R"({"parentId": "100", "name": "Kept"})",
                                   "application/json");
        ASSERT_TRUE(created);
        ASSERT_EQ(created->status, 200);
        kill(process.pid(), SIGTERM);
        ASSERT_EQ(process.waitForExit(), 0);
    }
    EmulatorProcess again({"--seed", seed, "--state", state});
    int port = portOf(again.firstLine());
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    EXPECT_NE(client.Get("/_emulator/items")->body.find("\"Sales/Kept\""), std::string::npos);
}

TEST(EmulatorProgramTest, BadSeedOrArgumentsEndWithStatusTwoNamingTheProblem) {
    TempDirectory directory;
    std::string badRole = writeFile(directory.path / "role.json",
                                    R"({"client": {"id": "c", "secret": "s"},
                                        "enterprise": {"name": "E", "storageType": "OBJECT STORAGE"},
                                        "users": [{"login": "a", "password": "p", "email": "e"}],
                                        "volumes": [{"name": "V", "role": "king"}]})");
    std::string noUsers = writeFile(directory.path / "users.json",
                                    R"({"client": {"id": "c", "secret": "s"},
                                        "enterprise": {"name": "E", "storageType": "OBJECT STORAGE"}})");
    struct Case {
        std::vector<std::string> arguments;
        std::string mentioned;
    };
    const Case cases[] = {
        {{"--seed", badRole}, "volumes[0].role"},
        {{"--seed", noUsers}, "users"},
        {{"--seed", (directory.path / "missing.json").string()}, "missing.json"},
        {{"--port", "1"}, "--seed"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EmulatorProcess process(cases[i].arguments);
        EXPECT_EQ(process.waitForExit(), 2) << "case " << i;
        std::string error = process.standardError();
        EXPECT_NE(error.find(cases[i].mentioned), std::string::npos) << "case " << i << ": " << error;
        EXPECT_EQ(process.firstLine(std::chrono::seconds(1)), "") << "case " << i;
    }
}

} // namespace
} // namespace orvane::emulator::testing
