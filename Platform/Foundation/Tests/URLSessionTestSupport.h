// Test fixtures for URL loading: a local HTTP server on 127.0.0.1 (a port the
// system picks), a per-test temporary directory and a recorder of completion
// handler calls.
#pragma once

#include <httplib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <deque>

#include "Platform/Foundation/URLSession.h"

namespace foundation::testing {

// Generous: the tests run in parallel, under sanitizers, on loaded machines.
inline constexpr auto kWait = std::chrono::seconds(30);

// A temporary directory removed with everything in it at the end.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "url-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::size_t entryCount() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path_), {}));
    }

private:
    std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::filesystem::path& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

inline std::string text(const std::vector<std::uint8_t>& data) { return std::string(data.begin(), data.end()); }

// A gate handlers can wait on ("stall") until the test opens it or a
// deadline passes, so no server thread outlives its test for long.
class Gate {
public:
    // Waits until opened; true when opened, false at the deadline.
    bool wait(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Counts how often something happened and lets a test wait for a count.
class Counter {
public:
    void increment() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    int value() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool waitFor(int count, std::chrono::milliseconds deadline = kWait) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return count_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Runs the accept loop of a bound server on a thread of its own.  stop()
// ends it whether or not the loop had begun: a server stopped before its
// loop runs ignores the stop, and the loop would then never end.
class ServerThread {
public:
    explicit ServerThread(httplib::Server& server)
        : server_(server), thread_([this] {
              server_.listen_after_bind();
              ended_ = true;
          }) {}
    ~ServerThread() { stop(); }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // True once the loop accepts, false when it did not start in time.
    bool waitUntilAccepting(std::chrono::milliseconds deadline = kWait) const {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!server_.is_running() && !ended_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return server_.is_running();
    }
    void stop() {
        if (!thread_.joinable()) return;
        while (!server_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server_.stop();
        thread_.join();
    }

private:
    httplib::Server& server_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// A local HTTP server; routes are added to `server` before start().
class TestServer {
public:
    httplib::Server server;

    TestServer() = default;
    ~TestServer() { stop(); }

    void start() {
        port_ = server.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a local port");
        thread_.emplace(server);
        if (!thread_->waitUntilAccepting()) throw std::runtime_error("the test server did not start");
    }
    void stop() {
        gate.open();
        if (thread_) thread_->stop();
    }

    int port() const { return port_; }
    std::string base(std::string_view scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }
    URL url(std::string_view path, std::string_view scheme = "http") const { return URL(base(scheme) + std::string(path)); }

    // Opened when the server stops: stalling handlers wait on it.
    Gate gate;
    // Incremented by handlers that want to tell the test a request arrived.
    Counter arrived;

private:
    int port_ = 0;
    std::optional<ServerThread> thread_;
};

// What one completion handler call delivered, and how often it was called.
struct Recorded {
    std::vector<std::uint8_t> data;
    std::optional<std::filesystem::path> file;
    std::string fileContents;  // read inside the handler, before removal
    std::optional<HTTPURLResponse> response;
    std::optional<Error> error;
};

class Recorder {
public:
    URLSession::DataCompletion data() {
        return [this](std::vector<std::uint8_t> data, std::optional<HTTPURLResponse> response,
                      std::optional<Error> error) {
            record(Recorded{std::move(data), std::nullopt, {}, std::move(response), std::move(error)});
        };
    }
    // `take`, when given, is where the handler moves the file.
    URLSession::DownloadCompletion download(std::optional<std::filesystem::path> take = std::nullopt) {
        return [this, take](std::optional<std::filesystem::path> file, std::optional<HTTPURLResponse> response,
                            std::optional<Error> error) {
            Recorded entry{{}, file, {}, std::move(response), std::move(error)};
            if (file) {
                entry.fileContents = readFile(*file);
                if (take) std::filesystem::rename(*file, *take);
            }
            record(std::move(entry));
        };
    }

    // Waits for the first call; fails the test when none comes.
    const Recorded& wait() {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, kWait, [&] { return !calls_.empty(); })) << "no completion";
        if (calls_.empty()) calls_.emplace_back();
        return calls_.front();
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

private:
    void record(Recorded entry) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(entry));
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Recorded> calls_;
};

inline std::int64_t errorCode(const std::optional<Error>& error) { return error ? error->code() : 0; }

}  // namespace foundation::testing
