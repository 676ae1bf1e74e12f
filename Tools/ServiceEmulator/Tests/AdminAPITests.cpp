// The admin API's handling of requests as tools send them, and the bounds
// of the tree it lets a test build.

#include "Tools/ServiceEmulator/Tests/EmulatorFixture.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace orvane::emulator::testing {
namespace {

using nlohmann::json;

class AdminAPITest : public EmulatorTest {
protected:
    // Sends `request` as it stands on a connection of its own and reads the
    // answer (headers and body) until the server has sent its Content-Length
    // or ten seconds have passed.
    struct RawAnswer {
        int status = 0;
        json body;
    };
    RawAnswer sendRaw(const std::string& request) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(emulator().port()));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const auto headerEnd = text.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                const auto length = text.find("Content-Length: ");
                if (length != std::string::npos &&
                    text.size() >= headerEnd + 4 + std::stoul(text.substr(length + 16)))
                    break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        RawAnswer answer;
        if (text.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::stoi(text.substr(9, 3));
        const auto headerEnd = text.find("\r\n\r\n");
        if (headerEnd != std::string::npos) answer.body = json::parse(text.substr(headerEnd + 4), nullptr, false);
        return answer;
    }
};

TEST_F(AdminAPITest, APostWithoutABodyIsAnEmptyBodyAndEveryRefusalSaysWhatIsWrong) {
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string code;     // empty: a success
        std::string mention;  // a text the message holds
    };
    const Case cases[] = {
        // As "curl -X POST URL" sends them: no Content-Length, no body.
        {"reset without a body", "POST /_emulator/reset HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", ""},
        {"trash without a body", "POST /_emulator/items/130/trash HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", ""},
        {"a folder without a body", "POST /_emulator/items/folders HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "invalid_body", "must be a string"},
        {"an address nothing answers", "GET /_emulator/nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404, "no_route",
         "GET /_emulator/nothing"},
        {"a method nothing answers", "PATCH /_emulator/reset HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404,
         "no_route", "PATCH /_emulator/reset"},
        {"a method the server does not know", "BREW /_emulator/items HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "bad_request", "cannot be read"},
        {"a malformed body", "POST /_emulator/reset HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
         400, "bad_request", "POST /_emulator/reset cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        const RawAnswer answer = sendRaw(c.request);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(answer.status, c.status);
        ASSERT_TRUE(answer.body.is_object()) << answer.body.dump();
        if (c.code.empty()) continue;
        EXPECT_EQ(answer.body.value("code", ""), c.code);
        EXPECT_NE(answer.body.value("message", "").find(c.mention), std::string::npos) << answer.body.dump();
    }
    EXPECT_TRUE(adminItemAt("Sales/notes.txt").is_null());  // trashed
}

TEST_F(AdminAPITest, FoldersNestAtMostAsDeepAsASeedsSoThatEveryWalkIsBounded) {
    // "Sales/Docs" is one level below its volume; 255 more reach the limit.
    std::string parent = "110", aboveDeepest;
    for (std::size_t depth = 2; depth <= maxSeedFolderDepth; ++depth) {
        aboveDeepest = parent;
        auto made = parse(client().Post("/_emulator/items/folders", json{{"parentId", parent}, {"name", "d"}}.dump(),
                                        "application/json"));
        ASSERT_TRUE(made.contains("id")) << depth << ": " << made.dump();
        parent = made["id"];
    }
    const std::string deepest = parent;
    struct Case {
        const char* what;
        std::function<httplib::Result()> request;
    };
    const Case refused[] = {
        {"a folder below the deepest",
         [&] {
             return client().Post("/_emulator/items/folders", json{{"parentId", deepest}, {"name", "x"}}.dump(),
                                  "application/json");
         }},
        {"a file below the deepest",
         [&] {
             return client().Post("/_emulator/items/files",
                                  json{{"parentId", deepest}, {"name", "f"}, {"content", "x"}}.dump(),
                                  "application/json");
         }},
        {"the folder of the chain moved below a folder of the volume",
         [&] {
             client().Post("/_emulator/items/folders", json{{"parentId", "100"}, {"name", "Other"}}.dump(),
                           "application/json");
             const std::string other = adminItemAt("Sales/Other")["id"];
             return client().Post("/_emulator/items/110/move", json{{"parentId", other}}.dump(), "application/json");
         }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto result = c.request();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400) << result->body;
        EXPECT_EQ(parse(result).value("code", ""), "too_deep") << result->body;
    }
    // A file moves to the deepest level there is; the whole tree is listed.
    auto moved =
        client().Post("/_emulator/items/130/move", json{{"parentId", aboveDeepest}}.dump(), "application/json");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 200) << moved->body;
    auto items = parse(client().Get("/_emulator/items"));
    ASSERT_TRUE(items.is_array());
    EXPECT_GT(items.size(), maxSeedFolderDepth);
}

}  // namespace
}  // namespace orvane::emulator::testing
