#include "Tools/ServiceEmulator/Sources/ServiceEmulator.h"
#include "Tools/ServiceEmulator/Sources/SharedLinkStore.h"

#include "Tools/ServiceEmulator/Sources/HttpSupport.h"
#include "Tools/ServiceEmulator/Sources/IsoDate.h"

#include "Common/WebService/APIParameter.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

namespace orvane::emulator {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Worker threads: a client keeps several connections alive at once (four
// part uploads, listings, downloads), each holding a worker while open.
constexpr std::size_t workerThreads = 32;
// Parts may be up to 5 GiB.
constexpr std::size_t maxPayload = std::size_t(6) << 30;

// The request this thread serves was recorded already (when its connection
// was dropped, or before its answer was sent).
thread_local bool alreadyRecorded = false;

// Ends the request's connection without an answer. The server does not
// hand out its sockets, so the socket is found by its two addresses.
void dropConnection(const httplib::Request& req) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || local.sin_family != AF_INET)
            continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

// The names and values of a request's query, decoded; a name given twice
// keeps its last value.
std::map<std::string, std::string> queryOf(const httplib::Request& req) {
    std::map<std::string, std::string> query;
    for (const auto& [name, value] : req.params) query[name] = value;
    return query;
}

} // namespace

json errorBody(const std::string& code, const std::string& message) {
    return json{{"code", code}, {"message", message}};
}

// Texts from a request (an identifier, a name) need not be UTF-8: they are
// answered with U+FFFD in their place rather than failing the answer.
std::string dumpJson(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

void sendError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    res.status = status;
    res.set_content(dumpJson(errorBody(code, message)), "application/json");
}

void sendJson(httplib::Response& res, const json& body, int status) {
    res.status = status;
    res.set_content(dumpJson(body), "application/json");
}

json parseJsonBody(const httplib::Request& req) {
    if (req.body.empty()) return json::object();
    try {
        return json::parse(req.body);
    } catch (const json::parse_error&) {
        throw ServiceError(400, "invalid_body", "the body is not valid JSON");
    }
}

void drainBody(const httplib::ContentReader& reader) {
    reader([](const char*, std::size_t) { return true; });
}

ServiceEmulator::ServiceEmulator(Seed seed, std::optional<fs::path> stateDirectory)
    : state_(std::make_unique<ServiceState>(std::move(seed), std::move(stateDirectory))),
      sharedLinks_(std::make_unique<SharedLinkStore>(state_->incomingPath())),
      accounts_(state_->seed()),
      devices_(state_->seed().deviceRestriction),
      server_(std::make_unique<httplib::Server>()) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(workerThreads); };
    // Answers go out in several writes (headers, then body); without this
    // each would wait for the peer's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    server_->set_payload_max_length(maxPayload);
    server_->set_read_timeout(60, 0);
    server_->set_write_timeout(60, 0);
    server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) { record(req, res); });
    // One listener per port: a port left in TIME_WAIT can be bound again,
    // but a second emulator cannot listen beside this one (the server's
    // default would let it, and split the connections between the two).
    server_->set_socket_options([](int socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // A request with neither Content-Length nor Transfer-Encoding has no
    // body (as "curl -X POST URL" sends it); the server would otherwise read
    // one until the connection ends.
    server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
            const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Refusals the server makes itself (no route, a malformed request) are
    // answered with a JSON error like every other.
    server_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                       httplib::Response& res) {
        if (!res.body.empty() || alreadyRecorded) return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 404)
            sendError(res, 404, "no_route", "nothing answers " + req.method + " " + req.path);
        else if (res.status == 413)
            sendError(res, 413, "body_too_large", "the body is larger than the service takes");
        else
            sendError(res, res.status, "bad_request",
                      "the request" + (req.method.empty() ? std::string() : " " + req.method + " " + req.path) +
                          " cannot be read: a malformed request line, header or body");
        return httplib::Server::HandlerResponse::Handled;
    }));
    addSharedLinkRoutes();  // before the web API's catch-all routes
    addWebAPIRoutes();
    addObjectStorageRoutes();
    addAdminRoutes();
}

ServiceEmulator::~ServiceEmulator() { stop(); }

int ServiceEmulator::start(int port) {
    // A dropped connection makes the server's next write fail; that must
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    listenEnded_ = false;
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listenEnded_ = true;
    });
    for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
}

void ServiceEmulator::stop() {
    if (thread_.joinable()) {
        // The server ignores stop() until its accept loop runs; stopping
        // earlier would leave the loop running and the join waiting forever.
        while (!server_->is_running() && !listenEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server_->stop();
        thread_.join();
    }
}

std::string ServiceEmulator::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ReceivedRequest> ServiceEmulator::receivedRequests() const {
    std::lock_guard lock(requestsMutex_);
    return requests_;
}

ServiceEmulator::PartUploadGauge ServiceEmulator::partUploads() const {
    std::lock_guard lock(requestsMutex_);
    return partUploads_;
}

void ServiceEmulator::resetPartUploadPeak() {
    std::lock_guard lock(requestsMutex_);
    partUploads_.peak = partUploads_.inFlight;
}

void ServiceEmulator::record(const httplib::Request& req, const httplib::Response& res) {
    if (alreadyRecorded) {  // recorded already (when it was dropped, or answered)
        alreadyRecorded = false;
        return;
    }
    std::lock_guard lock(requestsMutex_);
    requests_.push_back(ReceivedRequest{req.method, req.path, res.status, queryOf(req)});
}

// Recorded before the answer goes out, so that a client that has its answer
// (a route's or an injected fault's) finds the request among those received.
void ServiceEmulator::recordBeforeAnswer(const httplib::Request& req, const httplib::Response& res) {
    if (alreadyRecorded) return;  // dropped: recorded then
    record(req, res);
    alreadyRecorded = true;  // so the server's logger does not record it again
}

bool ServiceEmulator::applyFault(const Fault& fault, const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader* reader) {
    switch (fault.action) {
    case Fault::Action::delay:
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
        return false;
    case Fault::Action::noETag:
        return false;  // the route removes the header from its answer
    case Fault::Action::drop: {
        // Recorded before the connection goes, so that a client that sees
        // the drop finds it among the requests received.
        std::lock_guard lock(requestsMutex_);
        requests_.push_back(ReceivedRequest{req.method, req.path, 0, queryOf(req)});
        alreadyRecorded = true;
        dropConnection(req);
        res.status = 500;
        return true;
    }
    case Fault::Action::status:
        if (reader) drainBody(*reader);
        res.status = fault.status;
        res.set_content(fault.body.is_null() ? errorBody("injected_fault", "a fault injected by a test").dump()
                                             : fault.body.dump(),
                        "application/json");
        return true;
    }
    return false;
}

namespace {

template <typename Call>
void guarded(httplib::Response& res, Call&& call) {
    try {
        call();
    } catch (const ServiceError& e) {
        json body = errorBody(e.code(), e.what());
        if (e.info()) body["info"] = {{"name", e.info()->first}, {"id", e.info()->second}};
        sendJson(res, body, e.status());
    } catch (const std::exception& e) {
        sendError(res, 500, "internal_error", e.what());
    }
}

} // namespace

void ServiceEmulator::route(const std::string& method, const std::string& pattern, Handler handler) {
    auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res) {
        alreadyRecorded = false;
        std::optional<Fault> fault = faults_.take(req.method, req.path);
        if (!fault || !applyFault(*fault, req, res, nullptr)) {
            guarded(res, [&] { handler(req, res); });
            if (fault && fault->action == Fault::Action::noETag) res.headers.erase("ETag");
        }
        recordBeforeAnswer(req, res);
    };
    if (method == "GET") server_->Get(pattern, wrapped);
    else if (method == "POST") server_->Post(pattern, wrapped);
    else if (method == "PUT") server_->Put(pattern, wrapped);
    else if (method == "PATCH") server_->Patch(pattern, wrapped);
    else if (method == "DELETE") server_->Delete(pattern, wrapped);
    else throw std::logic_error("no such method " + method);
}

void ServiceEmulator::streamingRoute(const std::string& method, const std::string& pattern,
                                     StreamingHandler handler) {
    auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
        alreadyRecorded = false;
        // Counted from before a fault applies, so a delayed part is in flight.
        struct Counted {
            ServiceEmulator* emulator;
            bool counts;
            Counted(ServiceEmulator* e, bool c) : emulator(e), counts(c) {
                if (!counts) return;
                std::lock_guard lock(emulator->requestsMutex_);
                auto& gauge = emulator->partUploads_;
                gauge.peak = std::max(gauge.peak, ++gauge.inFlight);
            }
            ~Counted() {
                if (!counts) return;
                std::lock_guard lock(emulator->requestsMutex_);
                --emulator->partUploads_.inFlight;
            }
        } counted(this, req.method == "PUT" && req.path.rfind("/storage/uploads/", 0) == 0);
        std::optional<Fault> fault = faults_.take(req.method, req.path);
        if (!fault || !applyFault(*fault, req, res, &reader)) {
            guarded(res, [&] { handler(req, res, reader); });
            if (fault && fault->action == Fault::Action::noETag) res.headers.erase("ETag");
        }
        recordBeforeAnswer(req, res);
    };
    if (method == "POST") server_->Post(pattern, wrapped);
    else if (method == "PUT") server_->Put(pattern, wrapped);
    else throw std::logic_error("no streaming route for " + method);
}

std::string ServiceEmulator::partAddress(const std::string& uploadKey, std::uint64_t partNumber) const {
    std::string path = "/storage/uploads/" + uploadKey + "/" + std::to_string(partNumber);
    std::int64_t expiresAt = nowMilliseconds() / 1000 + state_->seed().addressLifetimeSeconds;
    return baseURL() + path + "?" + signer_.query("PUT", path, expiresAt);
}

std::string ServiceEmulator::downloadAddress(const std::string& fileId, std::int64_t& expiresAt) const {
    // Signed over the path the server decodes; sent with the identifier
    // encoded.
    std::string path = "/storage/files/" + fileId;
    expiresAt = nowMilliseconds() / 1000 + state_->seed().addressLifetimeSeconds;
    return baseURL() + "/storage/files/" + percentEncodePathSegment(fileId) + "?" +
           signer_.query("GET", path, expiresAt);
}

std::string ServiceEmulator::authorize(const httplib::Request& req) const {
    std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (header.rfind(prefix, 0) != 0) throw ServiceError(401, "tokenExpired", "a bearer token is required");
    return state_->loginForAccessToken(header.substr(prefix.size()));
}

} // namespace orvane::emulator
