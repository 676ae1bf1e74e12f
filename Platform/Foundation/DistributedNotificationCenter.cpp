/*
 * Sends and receives notifications as D-Bus signals over two separate session-bus connections.
 * Posting checks the notification, turns its user info into JSON text and emits the signal under a
 * mutex. A dedicated thread processes the receiving connection, and its callback rebuilds each
 * notification and hands it to the observer registry. The split lets a post proceed while the
 * thread sleeps in poll, and lets a handler post from inside the callback without re-entering the
 * connection being processed. Teardown stops and joins the thread before the connections are
 * released.
 */
#include "Platform/Foundation/DistributedNotificationCenter.h"

#include "Platform/Foundation/ObserverRegistry.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace foundation {

namespace {

constexpr const char* kPath = "/com/halvendor/orvane/DistributedNotificationCenter";
constexpr const char* kInterface = "com.halvendor.orvane.DistributedNotificationCenter";
constexpr const char* kMember = "Notification";
constexpr const char* kSignature = "sbss";
// Repeats the path, interface and member above as literals. They must change together, or posted
// signals would no longer match the subscription.
constexpr const char* kMatch =
    "type='signal',path='/com/halvendor/orvane/DistributedNotificationCenter',"
    "interface='com.halvendor.orvane.DistributedNotificationCenter',member='Notification'";

using Code = DistributedNotificationError::Code;

// sd-bus calls report failure as a negative errno, which strerror needs as a positive number: -2
// is looked up as 2.
std::string errnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

// Opens a new connection on each call rather than sd-bus's shared default one, which is why the
// sender and the receiver can be used from different threads. The caller owns the result.
sd_bus* openSessionBus() {
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_user(&bus);
    if (r < 0) {
        throw DistributedNotificationError(Code::noSessionBus,
                                           "cannot connect to the session bus: " + errnoText(r));
    }
    return bus;
}

}  // namespace

struct DistributedNotificationCenter::Impl {
    std::shared_ptr<detail::ObserverRegistry> registry = std::make_shared<detail::ObserverRegistry>();

    sd_bus* receiveBus = nullptr;  // used by `thread` only, once it runs
    sd_bus_slot* matchSlot = nullptr;
    std::mutex sendMutex;
    sd_bus* sendBus = nullptr;  // guarded by sendMutex

    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;

    // Also cleans up after a constructor that threw halfway: the thread is then not joinable, and
    // the unref calls accept null.
    ~Impl() {
        if (thread.joinable()) {
            // The flag is set before the wake-up, so the loop sees it once poll returns. The
            // eventfd counter is never read back, so a write that lands just before poll still
            // ends that poll immediately.
            stopping = true;
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
            thread.join();
        }
        // The slot refers to the receiving connection and is dropped before it, after the join has
        // ended the thread's use of both.
        sd_bus_slot_unref(matchSlot);
        sd_bus_flush_close_unref(receiveBus);
        sd_bus_flush_close_unref(sendBus);
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        if (!sd_bus_message_has_signature(message, kSignature)) {
            return 0;  // not ours: ignored
        }
        const char* name = nullptr;
        // sd-bus stores a D-Bus boolean in an int, so a bool here would be too small for the read.
        int hasObject = 0;
        const char* object = nullptr;
        const char* userInfo = nullptr;
        if (sd_bus_message_read(message, kSignature, &name, &hasObject, &object, &userInfo) < 0) {
            return 0;
        }
        Notification notification{name, std::nullopt, nullptr};
        if (hasObject) {
            notification.object = object;
        }
        if (userInfo[0] != '\0') {
            // With exceptions turned off, a parse error gives a discarded value, which is not an
            // object and so fails the same test as an array or a number.
            notification.userInfo = nlohmann::json::parse(userInfo, nullptr, false);
            if (!notification.userInfo.is_object()) {
                return 0;  // malformed user info: ignored
            }
        }
        try {
            self->registry->deliver(notification);
        } catch (...) {
            // Nothing may unwind into the bus library; handlers' own
            // exceptions are already caught where they run.
        }
        return 0;
    }

    // Alternates between processing the connection and sleeping until the bus, its next timeout or
    // the destructor needs attention.
    void run() {
        while (!stopping) {
            const int r = sd_bus_process(receiveBus, nullptr);
            if (r < 0) {
                return;  // the bus went away: nothing more to receive
            }
            // A positive result means something was processed and more may already be buffered.
            // Polling now could sleep on messages that have left the socket, so processing repeats
            // until it returns 0.
            if (r > 0) {
                continue;
            }
            // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds, with UINT64_MAX for
            // no timeout, while poll wants relative milliseconds, with -1 for no limit.
            std::uint64_t timeoutUsec = UINT64_MAX;
            sd_bus_get_timeout(receiveBus, &timeoutUsec);
            int timeoutMs = -1;
            if (timeoutUsec != UINT64_MAX) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t nowUsec =
                    static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
                // Rounds up so that poll does not wake early and spin: 1500 microseconds left
                // become (1500 + 999) / 1000 = 2 ms. The cap of 60000 ms keeps the value within an
                // int; a longer wait just goes round the loop again.
                timeoutMs = timeoutUsec <= nowUsec ? 0
                                                   : static_cast<int>(std::min<std::uint64_t>(
                                                         (timeoutUsec - nowUsec + 999) / 1000, 60000));
            }
            const int events = sd_bus_get_events(receiveBus);
            if (events < 0) {
                return;
            }
            pollfd fds[2] = {{sd_bus_get_fd(receiveBus), static_cast<short>(events), 0},
                             {wakeFd, POLLIN, 0}};
            // An interrupted poll is not a failure; the loop checks the stop flag and computes the
            // timeout afresh.
            if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
                return;
            }
        }
    }
};

DistributedNotificationCenter::DistributedNotificationCenter() : impl_(std::make_unique<Impl>()) {
    impl_->receiveBus = openSessionBus();
    impl_->sendBus = openSessionBus();
    // The match is added synchronously: once the constructor returns, every
    // notification posted anywhere reaches this centre.
    const int r = sd_bus_add_match(impl_->receiveBus, &impl_->matchSlot, kMatch, &Impl::onSignal, impl_.get());
    if (r < 0) {
        throw DistributedNotificationError(Code::noSessionBus,
                                           "cannot subscribe on the session bus: " + errnoText(r));
    }
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wakeFd < 0) {
        throw DistributedNotificationError(Code::noSessionBus,
                                           std::string("cannot make the centre's wake-up: ") + std::strerror(errno));
    }
    // Started last, because run() uses the connection and the wake-up descriptor without locking.
    // Signals that arrive after the match was added wait in the connection until the thread
    // processes them.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

DistributedNotificationCenter::~DistributedNotificationCenter() = default;

std::shared_ptr<DistributedNotificationCenter> DistributedNotificationCenter::defaultCenter() {
    static std::mutex mutex;
    // Never destroyed: its thread may still deliver while the process exits.
    static auto* center = new std::shared_ptr<DistributedNotificationCenter>();
    // Two first calls at once cannot both make a centre. If construction throws, the pointer stays
    // empty and a later call tries again.
    std::lock_guard lock(mutex);
    if (!*center) {
        *center = std::make_shared<DistributedNotificationCenter>();
    }
    return *center;
}

NotificationObserver DistributedNotificationCenter::addObserver(std::optional<std::string> name,
                                                                std::optional<std::string> object,
                                                                std::shared_ptr<SerialQueue> queue,
                                                                NotificationHandler handler) {
    return impl_->registry->add(impl_->registry, std::move(name), std::move(object), std::move(queue),
                                std::move(handler));
}

void DistributedNotificationCenter::post(const Notification& notification) {
    std::string userInfo;
    if (!notification.userInfo.is_null()) {
        if (!notification.userInfo.is_object()) {
            throw DistributedNotificationError(Code::invalidNotification,
                                               "the user info of \"" + notification.name + "\" is not an object");
        }
        try {
            // dump() throws on strings that are not UTF-8. It escapes control characters, so the
            // text holds no raw NUL and needs no check like the one for name and object.
            userInfo = notification.userInfo.dump();
        } catch (const nlohmann::json::exception&) {
            throw DistributedNotificationError(Code::invalidNotification,
                                               "the user info of \"" + notification.name + "\" is not UTF-8");
        }
    }
    // The signature has a fixed number of arguments, so a missing object still sends a string; the
    // boolean beside it tells the receiver to ignore that string.
    const std::string object = notification.object.value_or("");
    // The strings go out through c_str(), where a NUL would silently cut them short: "a\0b" would
    // arrive as "a".
    if (notification.name.find('\0') != std::string::npos || object.find('\0') != std::string::npos) {
        throw DistributedNotificationError(Code::invalidNotification,
                                           "a notification's name and object cannot hold NUL characters");
    }

    // An sd-bus connection must not be used by two threads at once, so the lock covers both the
    // emit and the flush.
    std::lock_guard lock(impl_->sendMutex);
    int r = sd_bus_emit_signal(impl_->sendBus, kPath, kInterface, kMember, kSignature,
                               notification.name.c_str(), notification.object ? 1 : 0, object.c_str(),
                               userInfo.c_str());
    if (r == -EINVAL) {
        throw DistributedNotificationError(Code::invalidNotification,
                                           "the notification cannot be sent (text that is not UTF-8)");
    }
    // Emitting may only queue the signal inside the connection. No thread services this
    // connection, so the flush is what pushes it out before post() returns.
    if (r >= 0) {
        r = sd_bus_flush(impl_->sendBus);
    }
    if (r < 0) {
        throw DistributedNotificationError(Code::postFailed,
                                           "the session bus did not take the notification: " + errnoText(r));
    }
}

}  // namespace foundation
