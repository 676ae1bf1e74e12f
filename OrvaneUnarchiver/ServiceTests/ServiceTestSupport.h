// Helpers of the unarchiver service tests: temporary folders, archives on
// disk (held from the service until the test lets go, where a test must
// see a request under way), and a client that plays the host.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneUnarchiver/Sources/OrvaneUnarchiverClientProtocol.h"
#include "OrvaneUnarchiver/Sources/OrvaneUnarchiverProtocol.h"
#include "OrvaneUnarchiver/Sources/ServiceDelegate.h"
#include "Platform/Foundation/XPC/XPCConnection.h"
#include "Platform/Foundation/XPC/XPCListener.h"
#include "Platform/Foundation/XPC/XPCServiceDirectory.h"

namespace orvane::testing {

inline constexpr auto kTimeout = std::chrono::seconds(120);

namespace fs = std::filesystem;

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "unarchiver-test.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An archive on disk that the service cannot open until the test lets it:
// the test holds a write lease on the file, so the service's open waits
// (the kernel tells the holder, and the test sees that it waits) until
// release().  The test thus knows a request has started and is not over.
class HeldArchive {
public:
    HeldArchive(fs::path path, const std::string& bytes) : path_(std::move(path)) {
        // The kernel signals the holder when someone waits; that is polled
        // instead.
        ::signal(SIGIO, SIG_IGN);
        writeFile(path_, bytes);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
    }
    ~HeldArchive() { release(); }
    HeldArchive(const HeldArchive&) = delete;
    HeldArchive& operator=(const HeldArchive&) = delete;

    const fs::path& path() const { return path_; }
    bool held() const { return held_; }
    // True once someone waits to open the file.
    bool waitForOpener() const {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::fcntl(fd_, F_GETLEASE) != F_WRLCK) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Lets the waiting open go on.
    void release() {
        if (fd_ >= 0) {
            ::fcntl(fd_, F_SETLEASE, F_UNLCK);
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool held_ = false;
};

struct Reply {
    std::optional<foundation::URL> url;
    std::int32_t status = -1;
};

// Plays the host: one connection, the progress it is sent, the replies.
class TestClient final : public OrvaneUnarchiverClientProtocol {
public:
    // To the service program of this installation.
    static std::shared_ptr<TestClient> toService() {
        foundation::XPCServiceDirectory::registerService(OrvaneUnarchiverServiceName,
                                                         OrvaneUnarchiverExecutableName);
        auto client = std::make_shared<TestClient>();
        client->connect(foundation::XPCConnection::makeServiceConnection(OrvaneUnarchiverServiceName));
        return client;
    }
    // To a service within this process, whose unarchivers use `clock`.
    static std::shared_ptr<TestClient> inProcess(OrvaneUnarchiver::Clock clock) {
        auto client = std::make_shared<TestClient>();
        client->listener_ = foundation::XPCListener::anonymous();
        client->listener_->setDelegate(std::make_shared<ServiceDelegate>(std::move(clock)));
        client->listener_->resume();
        client->connect(foundation::XPCConnection::makeEndpointConnection(client->listener_->endpoint()));
        return client;
    }

    ~TestClient() override { close(); }

    // Ends the connection and waits for its last handler.
    void close() {
        if (!connection_) {
            return;
        }
        connection_->invalidate();
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kTimeout, [&] { return invalidated_; });
        lock.unlock();
        connection_.reset();
        listener_.reset();
    }

    void unarchiveProgress(std::int64_t bytes) override {
        std::int64_t cancelAt;
        {
            std::lock_guard lock(mutex_);
            progress_.push_back(bytes);
            cancelAt = cancelAt_;
            changed_.notify_all();
        }
        if (cancelAt >= 0 && bytes >= cancelAt) {
            cancel();
        }
    }

    // Sends a request; its reply is collected (see waitForReplies()).
    void start(const fs::path& archive) {
        auto service = connection_->remoteObjectProxyWithErrorHandler<OrvaneUnarchiverProtocol>(
            [this](const foundation::Error& e) {
                std::lock_guard lock(mutex_);
                errors_.push_back(e.code());
                changed_.notify_all();
            });
        service->unarchive(archive.string(), [this](std::optional<foundation::URL> url, std::int32_t status) {
            std::lock_guard lock(mutex_);
            replies_.push_back({std::move(url), status});
            changed_.notify_all();
        });
    }
    // Sends a request and waits for its reply.
    Reply unarchive(const fs::path& archive) {
        std::size_t before;
        {
            std::lock_guard lock(mutex_);
            before = replies_.size();
        }
        start(archive);
        const auto replies = waitForReplies(before + 1);
        return replies.size() > before ? replies[before] : Reply{};
    }
    std::vector<Reply> waitForReplies(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kTimeout, [&] { return replies_.size() >= count || !errors_.empty(); });
        return replies_;
    }
    // Waits until a progress message satisfies `predicate`.
    template <typename P>
    bool waitForProgress(P predicate) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kTimeout, [&] {
            for (auto bytes : progress_) {
                if (predicate(bytes)) return true;
            }
            return false;
        });
    }
    void cancel() {
        if (auto service = connection_->remoteObjectProxy<OrvaneUnarchiverProtocol>()) {
            service->cancelUnarchive();
        }
    }
    // Sends a cancel once `bytes` or more are reported.
    void cancelAt(std::int64_t bytes) {
        std::lock_guard lock(mutex_);
        cancelAt_ = bytes;
    }
    std::vector<std::int64_t> progress() {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    std::vector<std::int64_t> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    pid_t servicePID() const { return connection_->processIdentifier(); }

private:
    void connect(std::shared_ptr<foundation::XPCConnection> connection) {
        connection_ = std::move(connection);
        connection_->setExportedInterface(OrvaneUnarchiverClientProtocol::xpcInterface());
        // Not owning: the client owns the connection, and close() waits for
        // the connection's last handler before the client goes.
        connection_->setExportedObject<OrvaneUnarchiverClientProtocol>(
            std::shared_ptr<OrvaneUnarchiverClientProtocol>(std::shared_ptr<void>(), this));
        connection_->setRemoteObjectInterface(OrvaneUnarchiverProtocol::xpcInterface());
        connection_->setInvalidationHandler([this] {
            std::lock_guard lock(mutex_);
            invalidated_ = true;
            changed_.notify_all();
        });
        connection_->resume();
    }
    std::shared_ptr<foundation::XPCListener> listener_;
    std::shared_ptr<foundation::XPCConnection> connection_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::int64_t> progress_;
    std::vector<Reply> replies_;
    std::vector<std::int64_t> errors_;
    std::int64_t cancelAt_ = -1;
    bool invalidated_ = false;
};

}  // namespace orvane::testing
