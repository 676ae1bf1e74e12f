#include "Platform/Foundation/XPC/XPCChannel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <system_error>

namespace foundation::detail {

struct XPCHeldBytes::Account {
    std::size_t held = 0;   // guarded by the registry's mutex
    bool open = true;       // guarded by the registry's mutex
    int wakeFd = -1;        // guarded by the registry's mutex: the channel's, once it runs
    std::atomic<bool> cut{false};
};

namespace {

struct Registry {
    std::mutex mutex;
    std::set<XPCHeldBytes::Account*> accounts;  // guarded by mutex
    std::size_t total = 0;                      // guarded by mutex
};

Registry& registry() {
    static Registry* instance = new Registry;  // never destroyed: channels may outlive static destruction
    return *instance;
}

}  // namespace

std::shared_ptr<XPCHeldBytes::Account> XPCHeldBytes::open() {
    auto account = std::shared_ptr<Account>(new Account, [](Account* account) {
        auto& r = registry();
        {
            std::lock_guard lock(r.mutex);
            if (account->open) r.total -= account->held;
            r.accounts.erase(account);
        }
        delete account;
    });
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.accounts.insert(account.get());
    return account;
}

void XPCHeldBytes::charge(const std::shared_ptr<Account>& account, std::size_t bytes) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!account->open) return;
    account->held += bytes;
    r.total += bytes;
    if (r.total <= kMaxHeldInAll) return;
    // The heaviest goes first; what it holds counts no more.
    Account* heaviest = nullptr;
    for (Account* candidate : r.accounts) {
        if (candidate->open && (!heaviest || candidate->held > heaviest->held)) heaviest = candidate;
    }
    if (!heaviest) return;
    heaviest->cut = true;
    heaviest->open = false;
    r.total -= heaviest->held;
    if (heaviest->wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(heaviest->wakeFd, &one, sizeof one);
    }
}

void XPCHeldBytes::release(const std::shared_ptr<Account>& account, std::size_t bytes) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    bytes = std::min(bytes, account->held);
    account->held -= bytes;
    if (account->open) r.total -= bytes;
}

std::size_t XPCHeldBytes::total() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.total;
}

XPCChannel::XPCChannel(int fd, std::function<bool(XPCFrame, std::size_t)> onFrame, std::function<void(End)> onEnd,
                       std::shared_ptr<XPCHeldBytes::Account> account)
    : fd_(fd), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), onFrame_(std::move(onFrame)),
      onEnd_(std::move(onEnd)), account_(account ? std::move(account) : XPCHeldBytes::open()) {
    if (wakeFd_ < 0) {
        ::close(fd_);
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    {
        std::lock_guard lock(registry().mutex);
        account_->wakeFd = wakeFd_;
    }
    thread_ = std::thread([this] { run(); });
}

XPCChannel::~XPCChannel() { stop(); }

void XPCChannel::stop() {
    if (!thread_.joinable()) {
        return;
    }
    stopping_ = true;
    wake();
    thread_.join();
    {
        std::lock_guard lock(registry().mutex);
        account_->wakeFd = -1;
    }
    ::close(fd_);
    ::close(wakeFd_);
}

bool XPCChannel::send(std::string bytes) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return false;
        }
        XPCHeldBytes::charge(account_, bytes.size());
        pending_ += bytes;
    }
    wake();
    return true;
}

void XPCChannel::wake() {
    const std::uint64_t one = 1;
    // Wakes add up in the counter and one read clears them all. A failed write can be ignored: a
    // full counter already makes the descriptor readable.
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

bool XPCChannel::writeSome(End& end) {
    std::lock_guard lock(mutex_);
    while (!pending_.empty()) {
        const ssize_t n = ::send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            pending_.erase(0, static_cast<std::size_t>(n));
            XPCHeldBytes::release(account_, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (pending_.size() > kMaxPending) {
                end = End::stalled;
                return false;
            }
            return true;
        } else {
            end = End::peerGone;
            return false;
        }
    }
    return true;
}

bool XPCChannel::readSome(std::string& in, std::size_t& offset, End& end) {
    char buffer[64 * 1024];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
    }
    if (n <= 0) {
        end = End::peerGone;
        return false;
    }
    in.append(buffer, static_cast<std::size_t>(n));
    while (in.size() - offset >= kXPCFramePrefix) {
        const std::uint32_t length = xpcFrameBodyLength(in.data() + offset);
        // Checked before waiting for the body, so an excessive length is not buffered first.
        if (length > kXPCMaxFrameBody) {
            end = End::malformed;
            return false;
        }
        // A body of 10 bytes needs 14 with its prefix; with 12 present the frame waits for the
        // next read.
        if (in.size() - offset - kXPCFramePrefix < length) {
            break;
        }
        auto frame = decodeXPCFrameBody(std::string_view(in).substr(offset + kXPCFramePrefix, length));
        if (!frame) {
            end = End::malformed;
            return false;
        }
        offset += kXPCFramePrefix + length;
        if (!onFrame_(std::move(*frame), kXPCFramePrefix + length)) {
            end = End::flooded;
            return false;
        }
    }
    if (offset == in.size()) {
        in.clear();
        offset = 0;
    } else if (offset > kXPCMaxFrameBody) {
        // Shifting the tail after every read would be costly, so consumed bytes stay until they
        // exceed one maximum body.
        in.erase(0, offset);
        offset = 0;
    }
    return true;
}

void XPCChannel::run() {
    std::string in;
    std::size_t offset = 0;
    End end = End::peerGone;
    bool alive = true;
    // Once writing fails the peer is going; what it sent before is still
    // read to its end, so a reply that came just before the close arrives.
    bool writable = true;
    while (alive && !stopping_) {
        bool wantWrite;
        {
            std::lock_guard lock(mutex_);
            if (!writable) {
                XPCHeldBytes::release(account_, pending_.size());
                pending_.clear();  // nobody takes it any more
            }
            // What it holds was too much of what all channels hold.
            if (account_->cut) {
                end = End::flooded;
                break;
            }
            wantWrite = writable && !pending_.empty();
            // Checked on every wake, not only when a write would block: a
            // peer that reads nothing never makes the socket writable again.
            if (wantWrite && pending_.size() > kMaxPending) {
                end = End::stalled;
                break;
            }
        }
        pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                         {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
        }
        if (stopping_) {
            break;
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            alive = readSome(in, offset, end);
        }
        if (alive && wantWrite && (fds[0].revents & POLLOUT)) {
            End writeEnd = End::peerGone;
            if (!writeSome(writeEnd)) {
                if (writeEnd == End::stalled) {
                    end = writeEnd;
                    alive = false;
                } else {
                    writable = false;
                }
            }
        }
    }
    if (stopping_ && writable) {
        // A last attempt to hand over what was sent before the stop.
        End ignored;
        writeSome(ignored);
    }
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        XPCHeldBytes::release(account_, pending_.size());
        pending_.clear();
    }
    if (!stopping_) {
        ::shutdown(fd_, SHUT_RDWR);
        onEnd_(end);
    }
}
}  // namespace foundation::detail
