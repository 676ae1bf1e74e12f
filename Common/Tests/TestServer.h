#pragma once
// An HTTP server inside the test process, on 127.0.0.1 and a free port,
// answering every request with the test's handler and recording what it
// received.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw target's query, "" when none
  httplib::Headers headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class TestServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, httplib::Response&)>;

  TestServer() {
    // Closing each connection after its answer lets stop() return at once.
    server_.set_keep_alive_max_count(1);
    auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
      ReceivedRequest received{request.method, request.path, queryOf(request.target), request.headers,
                               request.body};
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(received);
        handler = handler_;
      }
      if (handler) handler(received, response);
      else response.status = 404;
    };
    server_.Get(".*", dispatch);
    server_.Post(".*", dispatch);
    server_.Put(".*", dispatch);
    server_.Patch(".*", dispatch);
    server_.Delete(".*", dispatch);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TestServer() {
    // A stop before the accept loop runs is ignored, and the loop would then
    // never end: wait for it first, however long a loaded machine takes.
    while (!server_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  void setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  size_t count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& r : received_) n += r.path == path;
    return n;
  }

 private:
  static std::string queryOf(const std::string& target) {
    const auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }

  httplib::Server server_;
  int port_ = 0;
  std::atomic<bool> ended_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace orvane::testing
