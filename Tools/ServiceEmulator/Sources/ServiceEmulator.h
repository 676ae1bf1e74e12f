#pragma once
// The emulated service on 127.0.0.1: the web API the client speaks, the
// object storage that upload parts and downloads go to, and the admin API
// under "/_emulator/" that tests use to change the tree, read what was
// stored, arm faults and reset to the seed (Tools/ServiceEmulator/README.md).
//
// EXAMPLE USAGE:
//   ServiceEmulator emulator(loadSeed("seed.json"), std::nullopt);
//   int port = emulator.start(0);            // any free port
//   ... talk to emulator.baseURL() ...
//   emulator.stop();                         // also done by the destructor
//
// THREAD-SAFETY: start() and stop() from one thread; requests are served
// on a pool of worker threads; state(), faults() may be used from any thread.

#include "Tools/ServiceEmulator/Sources/AddressSigner.h"
#include "Tools/ServiceEmulator/Sources/DeviceRegistry.h"
#include "Tools/ServiceEmulator/Sources/FaultInjector.h"
#include "Tools/ServiceEmulator/Sources/ServiceState.h"
#include "Tools/ServiceEmulator/Sources/SignInAccounts.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

namespace orvane::emulator {

class SharedLinkStore;

struct ReceivedRequest {
    std::string method;
    std::string path;   // without the query
    int status = 0;     // 0: the connection was dropped
    std::map<std::string, std::string> query;  // the query's names and values, decoded
};

class ServiceEmulator {
public:
    ServiceEmulator(Seed seed, std::optional<std::filesystem::path> stateDirectory);
    ~ServiceEmulator();
    ServiceEmulator(const ServiceEmulator&) = delete;
    ServiceEmulator& operator=(const ServiceEmulator&) = delete;

    // Binds 127.0.0.1:`port` (0: a free port) and serves in the background.
    // Returns the port once connections are accepted; throws when the port
    // cannot be bound.
    int start(int port);
    void stop();

    int port() const { return port_; }
    std::string baseURL() const;

    ServiceState& state() { return *state_; }
    SharedLinkStore& sharedLinks() { return *sharedLinks_; }
    SignInAccounts& accounts() { return accounts_; }
    DeviceRegistry& devices() { return devices_; }
    FaultInjector& faults() { return faults_; }
    const AddressSigner& signer() const { return signer_; }
    std::vector<ReceivedRequest> receivedRequests() const;

    // Part uploads (PUT /storage/uploads/...) being served right now, and the
    // most served at once since the start, the last reset or the last
    // resetPartUploadPeak(); a delay fault counts as serving.
    struct PartUploadGauge {
        std::int64_t inFlight = 0;
        std::int64_t peak = 0;
    };
    PartUploadGauge partUploads() const;
    void resetPartUploadPeak();

    // Signed object-storage addresses, valid for the seed's address lifetime.
    std::string partAddress(const std::string& uploadKey, std::uint64_t partNumber) const;
    std::string downloadAddress(const std::string& fileId, std::int64_t& expiresAt) const;

private:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    using StreamingHandler =
        std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;

    void route(const std::string& method, const std::string& pattern, Handler handler);
    void streamingRoute(const std::string& method, const std::string& pattern, StreamingHandler handler);
    // Applies a fault taken for this request; true when it answered it.
    bool applyFault(const Fault& fault, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader* reader);
    void record(const httplib::Request& req, const httplib::Response& res);
    void recordBeforeAnswer(const httplib::Request& req, const httplib::Response& res);

    void addWebAPIRoutes();
    void addObjectStorageRoutes();
    void addAdminRoutes();
    void addSharedLinkRoutes();

    // The login of the request's bearer token; throws 401.
    std::string authorize(const httplib::Request& req) const;

    std::unique_ptr<ServiceState> state_;
    std::unique_ptr<SharedLinkStore> sharedLinks_;
    SignInAccounts accounts_;
    DeviceRegistry devices_;
    AddressSigner signer_;
    FaultInjector faults_;
    std::unique_ptr<httplib::Server> server_;
    std::atomic<bool> listenEnded_{false};
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex requestsMutex_;
    std::vector<ReceivedRequest> requests_;  // guarded by requestsMutex_
    PartUploadGauge partUploads_;            // guarded by requestsMutex_
};

// The JSON error body of every refusal: {"code": CODE, "message": TEXT}.
nlohmann::json errorBody(const std::string& code, const std::string& message);

} // namespace orvane::emulator
