// One running instance per user: a second start of the program hands the
// URLs and documents it was opened with to the running one and ends.
//
// The running instance listens on a Unix socket in a folder only its user
// may enter ($XDG_RUNTIME_DIR/orvane/, else /tmp/orvane-<uid>/; made with
// mode 0700, and refused when it is a link, belongs to someone else or is
// open to others).  Both ends check the peer's user id (SO_PEERCRED): a
// process of another user is neither served nor served to.
//
// WIRE: the client sends "ORVANE-OPEN 1\n", a 32-bit big-endian count, then
// each item as a 32-bit big-endian length and its bytes; the server answers
// one byte "A" once it has taken the items.  At most 64 items of at most
// 16 KiB each; a message that breaks a limit, or does not arrive within
// 5 seconds, is dropped and its connection closed.  Connections are served
// one at a time on the channel's own thread.
//
// EXAMPLE USAGE:
//   auto channel = desktop::InstanceChannel::claim(path, [](auto items) { open(items); });
//   if (!channel) { desktop::InstanceChannel::forward(path, items); exit(0); }
//
// THREAD-SAFETY: `receive` runs on the main queue; the rest may be called
// from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Error.h"

namespace desktop {

inline constexpr std::string_view InstanceChannelErrorDomain = "desktop.InstanceChannelError";

class InstanceChannelError final : public foundation::LocalizedError {
public:
    enum Code : std::int64_t {
        unsafeFolder = 1,   // the socket's folder is not the user's own
        socketFailed = 2,   // the socket could not be made or bound
        noInstance = 3,     // nothing is listening
        refused = 4,        // the peer is another user's, or did not take the items
    };
    InstanceChannelError(Code code, std::string message) : LocalizedError(std::move(message)), code_(code) {}
    std::string domain() const override { return std::string(InstanceChannelErrorDomain); }
    std::int64_t code() const override { return code_; }

private:
    Code code_;
};

class InstanceChannel {
public:
    using Receiver = std::function<void(std::vector<std::string> items)>;

    static constexpr size_t maximumItems = 64;
    static constexpr size_t maximumItemLength = 16 * 1024;

    // "$XDG_RUNTIME_DIR/orvane/host.socket", else "/tmp/orvane-<uid>/host.socket".
    static std::filesystem::path defaultSocketPath();

    // Listens at `socket` when no instance does; null when another live
    // instance listens there.  A socket file nobody listens on is replaced.
    // Throws InstanceChannelError (unsafeFolder, socketFailed).
    static std::unique_ptr<InstanceChannel> claim(const std::filesystem::path& socket, Receiver receive);

    // Hands `items` to the instance listening at `socket`; throws
    // InstanceChannelError (noInstance, refused, unsafeFolder).
    static void forward(const std::filesystem::path& socket, const std::vector<std::string>& items);

    ~InstanceChannel();
    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

    const std::filesystem::path& socketPath() const { return path_; }

private:
    InstanceChannel(std::filesystem::path path, int listenFd, Receiver receive);
    void serve(std::stop_token stop);

    std::filesystem::path path_;
    int listenFd_;
    unsigned long socketInode_ = 0;
    int wakePipe_[2] = {-1, -1};
    Receiver receive_;
    std::jthread thread_;
};

}  // namespace desktop
