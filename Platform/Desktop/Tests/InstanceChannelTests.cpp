// One instance per user: handing items to the running instance, stale and
// unsafe sockets, and peers that break the wire's rules.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "Platform/Desktop/InstanceChannel.h"
#include "TestSupport.h"

namespace desktop {
namespace {

// Connects without the channel's own client code, so that tests can send bytes which forward would
// never produce. The caller closes the descriptor.
int rawConnect(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

class InstanceChannelTest : public ::testing::Test {
protected:
    // Only the root is prepared. The run folder does not exist yet, so each test decides whether
    // claim creates it or finds one with a given mode.
    void SetUp() override {
        ::chmod(root.path().c_str(), 0700);
        socket = root.path() / "run" / "host.socket";
    }
    testing::TemporaryDirectory root;
    std::filesystem::path socket;
    std::vector<std::vector<std::string>> received;
    // Each message adds one entry, however many items it holds, so received.size() counts
    // messages. The lambda points at the fixture.
    InstanceChannel::Receiver receiver() {
        return [this](std::vector<std::string> items) { received.push_back(std::move(items)); };
    }
};

TEST_F(InstanceChannelTest, ASecondStartHandsItsItemsToTheRunningOne) {
    // The socket's folder is still missing here, so claim has to create it, closed to everyone but
    // the owner.
    auto channel = InstanceChannel::claim(socket, receiver());
    ASSERT_NE(channel, nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A null result is the normal answer when an instance is running, not an error; the caller
    // then goes on to forward its items.
    EXPECT_EQ(InstanceChannel::claim(socket, receiver()), nullptr);  // one is running
    const std::vector<std::string> items{"orvaneauth://launch", "file:///tmp/a b.orvanezip", std::string(100, 'x')};
    InstanceChannel::forward(socket, items);
    // A start without items is still a message and reaches the receiver as an empty list, which is
    // why two entries are awaited.
    InstanceChannel::forward(socket, {});
    ASSERT_TRUE(testing::runUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received[0], items);
    EXPECT_TRUE(received[1].empty());

    // Destroying the channel removes the socket file, so a later forward finds nobody and reports
    // noInstance.
    channel.reset();
    EXPECT_FALSE(std::filesystem::exists(socket));
    try {
        InstanceChannel::forward(socket, items);
        FAIL() << "forwarded to nobody";
    } catch (const InstanceChannelError& error) {
        EXPECT_EQ(error.code(), InstanceChannelError::noInstance);
    }
}

TEST_F(InstanceChannelTest, ASocketLeftByADeadInstanceIsReplaced) {
    // The folder is made with mode 0700 because claim refuses one that others can enter, and the
    // test would then never get to the stale socket.
    std::filesystem::create_directories(socket.parent_path());
    ::chmod(socket.parent_path().c_str(), 0700);
    {
        // Bound and closed without unlinking, as a crash leaves it.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // bind creates the socket file and close does not remove it. The file's presence therefore
        // does not prove that an instance is running.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto channel = InstanceChannel::claim(socket, receiver());
    ASSERT_NE(channel, nullptr);
    InstanceChannel::forward(socket, {"orvane://settings"});
    ASSERT_TRUE(testing::runUntil([&] { return received.size() == 1; }));
}

TEST_F(InstanceChannelTest, AFolderOthersCanEnterIsRefused) {
    std::filesystem::create_directories(socket.parent_path());
    ::chmod(socket.parent_path().c_str(), 0755);
    // Both ends must check the folder: step 0 tries claim, step 1 tries forward, which could
    // otherwise hand items to a stranger's socket.
    for (int step = 0; step < 2; ++step) {
        try {
            if (step == 0) InstanceChannel::claim(socket, receiver());
            else InstanceChannel::forward(socket, {});
            FAIL() << "step " << step;
        } catch (const InstanceChannelError& error) {
            EXPECT_EQ(error.code(), InstanceChannelError::unsafeFolder) << step;
        }
    }
    // remove throws on a folder that is not empty, so this also shows that the refused claim left
    // nothing inside.
    std::filesystem::remove(socket.parent_path());
    // The link leads to the root, whose mode is 0700, so the link itself is the only reason left
    // to refuse.
    std::filesystem::create_directory_symlink(root.path(), socket.parent_path());
    EXPECT_THROW(InstanceChannel::claim(socket, receiver()), InstanceChannelError);
}

TEST_F(InstanceChannelTest, BrokenMessagesAreDroppedAndTheChannelGoesOn) {
    auto channel = InstanceChannel::claim(socket, receiver());
    ASSERT_NE(channel, nullptr);
    // Sends the bytes, ends the sending side so the channel sees the end of input, and expects the
    // connection to close without an answer: recv returning 0 means end of stream.
    auto sendRaw = [&](const std::string& bytes) {
        int fd = rawConnect(socket);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        ::shutdown(fd, SHUT_WR);
        char answer = 0;
        EXPECT_EQ(::recv(fd, &answer, 1, 0), 0) << "answered a broken message";
        ::close(fd);
    };
    sendRaw("HELLO\n");
    // The count is four bytes, highest first: 00 00 01 00 is 256. The length is passed to
    // std::string because the zero bytes would otherwise end the text.
    sendRaw(std::string("ORVANE-OPEN 1\n") + std::string("\x00\x00\x01\x00", 4));  // 256 items
    sendRaw(std::string("ORVANE-OPEN 1\n") + std::string("\x00\x00\x00\x01\x00\x10\x00\x00", 8));  // 1 MiB item
    // Two items are announced; the first has length 1 and is "a", the second never comes. The
    // complete first item must not be delivered on its own.
    sendRaw(std::string("ORVANE-OPEN 1\n") + std::string("\x00\x00\x00\x02\x00\x00\x00\x01", 8) + "a");  // cut short

    // The sender keeps the limits too: 65 items are too many even when each is one character, and
    // one item may not exceed the maximum length by a single byte.
    EXPECT_THROW(InstanceChannel::forward(socket, std::vector<std::string>(65, "x")), InstanceChannelError);
    EXPECT_THROW(InstanceChannel::forward(socket, {std::string(InstanceChannel::maximumItemLength + 1, 'x')}),
                 InstanceChannelError);
    InstanceChannel::forward(socket, {"after"});
    ASSERT_TRUE(testing::runUntil([&] { return !received.empty(); }));
    // The whole list is compared, so it also shows that none of the broken messages reached the
    // receiver before this one.
    EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"after"}}));
}

}  // namespace
}  // namespace desktop
