#include "Tools/ServiceEmulator/Sources/CommandLine.h"
#include "Tools/ServiceEmulator/Tests/EmulatorFixture.h"
#include "Tools/ServiceEmulator/Tests/EmulatorProcess.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

namespace orvane::emulator::testing {
namespace {

std::string writeFile(const std::filesystem::path& path, const std::string& text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a process started afterwards reads the whole text.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// Takes the port from the line the program prints once it listens. The whole line must match, so
// extra text, another host or an empty line gives -1, which the callers' checks for a port above 0
// turn into a failure.
int portOf(const std::string& firstLine) {
    std::smatch match;
    static const std::regex pattern(R"(^listening on http://127\.0\.0\.1:([0-9]+)$)");
    if (!std::regex_match(firstLine, match, pattern)) return -1;
    return std::stoi(match[1].str());
}

// Binds to port 0 so that the system picks an unused port, then reads the choice back with
// getsockname. The socket is closed without ever listening, which lets the program under test bind
// the same number.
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
    // Each list breaks one rule: no seed at all, a port without a seed, an option without its
    // value, a port one past the 16-bit limit of 65535, a number with trailing text, and an
    // unknown option.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {}, {"--port", "1"}, {"--seed"}, {"--seed", "s", "--port", "65536"}, {"--seed", "s", "--port", "8x"},
             {"--seed", "s", "--verbose"}})
        EXPECT_THROW(parseCommandLine(bad), CommandLineError) << ::testing::PrintToString(bad);
}

TEST(EmulatorProgramTest, PrintsItsAddressServesAndEndsCleanlyOnEachSignal) {
    TempDirectory directory;
    std::string seed = writeFile(directory.path / "seed.json", smallSeedText());
    // Each signal gets a process of its own, since the first one has already ended the process it
    // was sent to. The request before the signal shows that the program was really serving.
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
        // Equality with the requested number shows that the option was honoured; a port above 0
        // would not be enough here.
        ASSERT_EQ(portOf(process.firstLine()), wanted);
        httplib::Client client("127.0.0.1", wanted);
        auto created = client.Post("/_emulator/items/folders", R"({"parentId": "100", "name": "Kept"})",
                                   "application/json");
        ASSERT_TRUE(created);
        ASSERT_EQ(created->status, 200);
        kill(process.pid(), SIGTERM);
        // The first process must be gone before the second one opens the same state directory, and
        // a clean exit is part of what is tested.
        ASSERT_EQ(process.waitForExit(), 0);
    }
    EmulatorProcess again({"--seed", seed, "--state", state});
    int port = portOf(again.firstLine());
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    // The seed has no folder named Kept, so this path can only come from the saved state. Parent
    // 100 is the volume Sales, which gives Sales/Kept; the quotes make the match cover the whole
    // path.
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
    // Only a regular file of bounded size is read as a seed: a device or a
    // FIFO would be read for ever, or never.
    const auto fifo = directory.path / "fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto huge = directory.path / "huge.json";
    std::ofstream(huge).close();
    std::filesystem::resize_file(huge, maxSeedFileBytes + 1);
    const Case cases[] = {
        {{"--seed", badRole}, "volumes[0].role"},
        {{"--seed", noUsers}, "users"},
        {{"--seed", (directory.path / "missing.json").string()}, "missing.json"},
        {{"--port", "1"}, "--seed"},
        {{"--seed", "/dev/zero"}, "/dev/zero is not a regular file"},
        {{"--seed", fifo.string()}, "fifo.json is not a regular file"},
        {{"--seed", directory.path.string()}, "is not a regular file"},
        {{"--seed", huge.string()}, "huge.json is larger than 67108864 bytes"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EmulatorProcess process(cases[i].arguments);
        EXPECT_EQ(process.waitForExit(), 2) << "case " << i;
        std::string error = process.standardError();
        EXPECT_NE(error.find(cases[i].mentioned), std::string::npos) << "case " << i << ": " << error;
        EXPECT_EQ(process.firstLine(std::chrono::seconds(1)), "") << "case " << i;
    }
}

TEST(EmulatorProgramTest, TwoEmulatorsNeverShareAPortOrAStateFolder) {
    TempDirectory directory;
    std::string seed = writeFile(directory.path / "seed.json", smallSeedText());
    const std::string state = (directory.path / "state").string();
    auto first = std::make_unique<EmulatorProcess>(std::vector<std::string>{"--seed", seed, "--state", state});
    const int port = portOf(first->firstLine());
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    ASSERT_TRUE(client.Post("/_emulator/items/folders", R"({"parentId": "100", "name": "Kept"})", "application/json"));

    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string mentioned;
    };
    const Case cases[] = {
        {"the same port", {"--seed", seed, "--port", std::to_string(port)}, "cannot listen on 127.0.0.1:"},
        {"the same state folder", {"--seed", seed, "--state", state}, "is in use by another emulator"},
        {"the same state folder by another name", {"--seed", seed, "--state", state + "/../state/"},
         "is in use by another emulator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatorProcess second(c.arguments);
        EXPECT_EQ(second.waitForExit(), 1);
        EXPECT_EQ(second.firstLine(std::chrono::seconds(1)), "");
        const std::string error = second.standardError();
        EXPECT_NE(error.find(c.mentioned), std::string::npos) << error;
    }
    // The first one goes on with its state, which the refused starts left alone.
    EXPECT_NE(client.Get("/_emulator/items")->body.find("\"Sales/Kept\""), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(state) / "state.json"));

    // Killed, it holds the folder no longer.
    kill(first->pid(), SIGKILL);
    first.reset();
    EmulatorProcess again({"--seed", seed, "--state", state});
    const int againPort = portOf(again.firstLine());
    ASSERT_GT(againPort, 0);
    httplib::Client againClient("127.0.0.1", againPort);
    EXPECT_NE(againClient.Get("/_emulator/items")->body.find("\"Sales/Kept\""), std::string::npos);
}

TEST(EmulatorProgramTest, AHugeGeneratedFileStartsAtOnceAndTakesNoRoom) {
    TempDirectory directory;
    std::string text = smallSeedText();
    // The replaced text, from the opening quote of the key to the last digit of 2000, is 12
    // characters long. Changing that entry in the shared seed means changing this count too.
    text.replace(text.find(R"("size": 2000)"), 12, R"("size": 1000000000000000)");
    std::string seed = writeFile(directory.path / "seed.json", text);
    std::string state = (directory.path / "state").string();
    EmulatorProcess process({"--seed", seed, "--state", state});
    int port = portOf(process.firstLine());
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    // Its bytes are made for whatever part is read, far into the file.
    const std::uint64_t offset = 999999999999990;
    // The open-ended range starts 10 bytes before the end of a file of 1000000000000000 bytes, so
    // exactly 10 bytes are expected back.
    auto tail = client.Get("/_emulator/items/120/content", {{"Range", "bytes=999999999999990-"}});
    ASSERT_TRUE(tail);
    EXPECT_TRUE(tail->status == 206 || tail->status == 200) << tail->status;
    std::string expected;
    for (std::uint64_t i = offset; i < 1000000000000000; ++i) expected.push_back(generatedByte(i));
    EXPECT_EQ(tail->body, expected);
    std::uintmax_t stored = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(state))
        if (entry.is_regular_file()) stored += entry.file_size();
    // The limit is 1048576 bytes for everything in the state directory, far below the declared
    // size, so a file written out in full would be noticed.
    EXPECT_LT(stored, 1u << 20);
    kill(process.pid(), SIGTERM);
    EXPECT_EQ(process.waitForExit(), 0);
}

TEST(EmulatorProgramTest, AFailedStartLeavesNothingBehind) {
    TempDirectory directory;
    std::string seed = writeFile(directory.path / "seed.json", smallSeedText());
    // The emulators started here make their temporary folders in a folder
    // of this test's own.
    const auto temporaries = directory.path / "tmp";
    std::filesystem::create_directory(temporaries);
    const char* previous = std::getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable. An empty optional records that it was not set, so it can be unset
    // again at the end.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("TMPDIR", temporaries.c_str(), 1);
    // The port is taken.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    // The bind asked for port 0, so the number really held is known only after this call. The
    // socket stays open through the loop to keep the port taken.
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const int taken = ntohs(address.sin_port);
    const auto fresh = directory.path / "fresh";
    // The first run names a state directory that does not exist yet, and the second names none.
    // The two checks after each run cover both places where a folder could be left.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--seed", seed, "--port", std::to_string(taken), "--state", fresh.string()},
             {"--seed", seed, "--port", std::to_string(taken)}}) {
        EmulatorProcess process(arguments);
        EXPECT_EQ(process.waitForExit(), 1);
        EXPECT_FALSE(std::filesystem::exists(fresh));
        EXPECT_TRUE(std::filesystem::is_empty(temporaries));
    }
    close(holder);
    if (saved) setenv("TMPDIR", saved->c_str(), 1);
    else unsetenv("TMPDIR");
}

TEST(EmulatorProgramTest, ABadStateFileIsRefusedNamingTheField) {
    TempDirectory directory;
    std::string seed = writeFile(directory.path / "seed.json", smallSeedText());
    const auto state = directory.path / "state";
    {
        EmulatorProcess process({"--seed", seed, "--state", state.string()});
        ASSERT_GT(portOf(process.firstLine()), 0);
        kill(process.pid(), SIGTERM);
        ASSERT_EQ(process.waitForExit(), 0);
    }
    const auto good = nlohmann::json::parse(std::ifstream(state / "state.json"));
    auto itemWithId = [](nlohmann::json& state, const std::string& id) -> nlohmann::json& {
        for (auto& item : state["items"])
            if (item["id"] == id) return item;
        throw std::runtime_error("no item " + id);
    };
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> damage;
        std::string mentioned;
    };
    const Case cases[] = {
        {"contents outside the state folder",
         [&](nlohmann::json& j) { itemWithId(j, "111")["contentName"] = "../../seed.json"; }, "contentName"},
        {"contents that are a folder", [&](nlohmann::json& j) { itemWithId(j, "111")["contentName"] = ".."; },
         "contentName"},
        {"a parent that does not exist", [&](nlohmann::json& j) { itemWithId(j, "111")["parentId"] = "999"; },
         "parentId"},
        {"parents in a loop",
         [&](nlohmann::json& j) {
             itemWithId(j, "110")["parentId"] = "110";
         },
         "parentId"},
        {"an identifier used twice",
         [&](nlohmann::json& j) { j["items"].push_back(itemWithId(j, "130")); }, "\"130\" is used twice"},
        {"not a state file", [](nlohmann::json& j) { j = nlohmann::json::array(); }, "state.json"},
        {"folders nested deeper than a seed may",
         [&](nlohmann::json& j) {
             std::string parent = "110";
             for (std::size_t i = 0; i < maxSeedFolderDepth; ++i) {
                 auto folder = itemWithId(j, "110");
                 folder["id"] = "deep" + std::to_string(i);
                 folder["parentId"] = parent;
                 parent = folder["id"];
                 j["items"].push_back(folder);
             }
         },
         "nest deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto damaged = good;
        c.damage(damaged);
        std::ofstream(state / "state.json", std::ios::binary | std::ios::trunc) << damaged.dump();
        EmulatorProcess process({"--seed", seed, "--state", state.string()});
        EXPECT_EQ(process.waitForExit(), 1);
        const std::string error = process.standardError();
        EXPECT_NE(error.find(c.mentioned), std::string::npos) << error;
        EXPECT_TRUE(std::filesystem::exists(directory.path / "seed.json"));
    }
}

} // namespace
} // namespace orvane::emulator::testing
