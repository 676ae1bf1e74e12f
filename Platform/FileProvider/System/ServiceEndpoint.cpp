#include "Platform/FileProvider/System/ServiceEndpoint.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "Platform/FileProvider/Framework/ServiceProtocol.h"
#include "Platform/Foundation/SerialQueue.h"
#include "Platform/Foundation/XPC/XPCConnection.h"

namespace fileprovider {
namespace {

class ServiceObject final : public FileProviderServiceProtocol {
public:
    explicit ServiceObject(std::shared_ptr<FileProviderService> service)
        : service_(std::move(service)), queue_(std::make_shared<foundation::SerialQueue>("fileproviderd.requests")) {}

    void addDomain(const std::string& identifier, const std::string& displayName, const std::string& extensionPath,
                   Reply reply) override {
        run(std::move(reply), [=, this] {
            service_->addDomain(Domain(identifier, displayName), extensionPath);
            return nlohmann::json();
        });
    }
    void removeDomain(const std::string& identifier, std::int32_t mode, Reply reply) override {
        run(std::move(reply), [=, this] {
            if (mode != 0 && mode != 1) throw foundation::Error(foundation::NSPOSIXErrorDomain, EINVAL);
            auto preserved = service_->removeDomain(Domain(identifier, identifier), static_cast<DomainRemovalMode>(mode));
            return nlohmann::json{{"preserved", preserved ? nlohmann::json(preserved->string()) : nlohmann::json()}};
        });
    }
    void removeAllDomains(Reply reply) override {
        run(std::move(reply), [this] {
            nlohmann::json removed = nlohmann::json::array();
            for (const auto& [identifier, preserved] : service_->removeAllDomains()) {
                removed.push_back({{"identifier", identifier},
                                   {"preserved", preserved ? nlohmann::json(preserved->string()) : nlohmann::json()}});
            }
            return removed;
        });
    }
    void domains(Reply reply) override {
        run(std::move(reply), [this] { return service_->domainRecords(); });
    }
    void disconnect(const std::string& identifier, const std::string& reason, bool temporary, Reply reply) override {
        run(std::move(reply), [=, this] {
            DomainDisconnectionOptions options;
            if (temporary) options.insert(DomainDisconnectionOption::temporary);
            service_->disconnect(Domain(identifier, identifier), reason, options);
            return nlohmann::json();
        });
    }
    void reconnect(const std::string& identifier, Reply reply) override {
        run(std::move(reply), [=, this] {
            service_->reconnect(Domain(identifier, identifier));
            return nlohmann::json();
        });
    }
    void signalEnumerator(const std::string& identifier, const std::string& container, Reply reply) override {
        if (waiting_->fetch_add(1) >= kMaxWaitingRequests) {
            waiting_->fetch_sub(1);
            reply(std::string(), busy());
            return;
        }
        try {
            service_->signal(identifier, ItemIdentifier(container),
                             [reply, waiting = waiting_](std::exception_ptr failure) {
                                 waiting->fetch_sub(1);
                                 // The signal itself was taken: a pass that
                                 // failed is told in the result.
                                 std::string result;
                                 if (failure) {
                                     result = nlohmann::json{{"passFailure", encodeError(foundation::toError(failure))}}
                                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                                 }
                                 reply(std::move(result), std::string());
                             });
        } catch (...) {
            waiting_->fetch_sub(1);
            reply(std::string(), encodeError(foundation::toError(std::current_exception())));
        }
    }
    void evictItem(const std::string& identifier, const std::string& item, Reply reply) override {
        run(std::move(reply), [=, this] {
            service_->evictItem(Domain(identifier, identifier), ItemIdentifier(item));
            return nlohmann::json();
        });
    }
    void reimportItems(const std::string& identifier, const std::string& item, Reply reply) override {
        run(std::move(reply), [=, this] {
            service_->reimportItems(Domain(identifier, identifier), ItemIdentifier(item));
            return nlohmann::json();
        });
    }
    void userVisibleURL(const std::string& identifier, const std::string& item, Reply reply) override {
        run(std::move(reply), [=, this] {
            return nlohmann::json{
                {"path", service_->userVisibleURL(Domain(identifier, identifier), ItemIdentifier(item)).string()}};
        });
    }
    void identifierForUserVisibleFile(const std::string& path, Reply reply) override {
        run(std::move(reply), [=, this] {
            const auto [item, domain] = service_->identifierForUserVisibleFile(path);
            return nlohmann::json{{"identifier", item.rawValue()}, {"domain", domain}};
        });
    }
    void resourceValues(const std::string& path, Reply reply) override {
        run(std::move(reply), [=, this] {
            const auto values = service_->resourceValues(path);
            nlohmann::json json{{"isDirectory", values.isDirectory},
                                {"downloadingStatus", values.downloadingStatus},
                                {"isUploaded", values.isUploaded},
                                {"isUploading", values.isUploading}};
            if (values.uploadingError) json["uploadingError"] = *values.uploadingError;
            return json;
        });
    }
    void temporaryDirectory(const std::string& identifier, Reply reply) override {
        run(std::move(reply), [=, this] {
            return nlohmann::json{{"path", service_->temporaryDirectory(Domain(identifier, identifier)).string()}};
        });
    }
    void waitForChangesOnItemsBelowItem(const std::string& identifier, const std::string& item,
                                        Reply reply) override {
        run(std::move(reply), [=, this] {
            service_->waitForChangesOnItemsBelowItem(Domain(identifier, identifier), ItemIdentifier(item));
            return nlohmann::json();
        });
    }
    void items(const std::string& identifier, const std::string& after, std::int32_t limit, Reply reply) override {
        run(std::move(reply), [=, this] {
            return service_->itemsPage(identifier, after, limit > 0 ? static_cast<std::size_t>(limit) : 1);
        });
    }

    // Requests of one connection waiting or running at most; more are
    // refused at once, so a peer that floods the service holds no more.
    static constexpr int kMaxWaitingRequests = 256;

private:
    // Encodes the refusal in the same form as other errors, so the client decodes it the usual
    // way.
    static std::string busy() {
        return encodeError(foundation::Error(foundation::NSPOSIXErrorDomain, EBUSY,
                                             foundation::localizedUserInfo("Too many requests are waiting.")));
    }

    // Admits a request, then runs its work on the queue and replies from there. The slot is taken
    // before queueing, so the limit covers requests that still wait and not just the running one.
    // A refused request is answered at once on the calling thread and may overtake earlier ones.
    template <typename Work>
    void run(Reply reply, Work work) {
        if (waiting_->fetch_add(1) >= kMaxWaitingRequests) {
            waiting_->fetch_sub(1);
            reply(std::string(), busy());
            return;
        }
        queue_->async([reply = std::move(reply), work = std::move(work), waiting = waiting_] {
            // Gives the slot back when the closure ends. It is declared outside the try block, so
            // this happens after the reply was sent, whether that was a result or an error.
            struct Done {
                std::atomic<int>& waiting;
                ~Done() { waiting.fetch_sub(1); }
            } done{*waiting};
            try {
                const nlohmann::json result = work();
                // Work without a result returns null JSON, which is sent as an empty string
                // instead of the text "null". Invalid UTF-8, as in a file name, is replaced so
                // that dump() does not throw.
                reply(result.is_null() ? std::string()
                                       : result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      std::string());
            } catch (...) {
                reply(std::string(), encodeError(foundation::toError(std::current_exception())));
            }
        });
    }

    std::shared_ptr<FileProviderService> service_;
    std::shared_ptr<foundation::SerialQueue> queue_;
    // Shared, because queued work and signal callbacks hold it too and may finish after this
    // object is destroyed.
    std::shared_ptr<std::atomic<int>> waiting_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

// Refuses a peer whose credentials cannot be read as well as one that runs as another user. The
// interface and the object are set before resume(), so that the first request already finds
// something to answer it.
bool ServiceListenerDelegate::shouldAcceptNewConnection(foundation::XPCListener&,
                                                        const std::shared_ptr<foundation::XPCConnection>& connection) {
    const auto peer = connection->peerCredentials();
    if (!peer || peer->effectiveUserIdentifier != ::geteuid()) return false;
    connection->setExportedInterface(FileProviderServiceProtocol::xpcInterface());
    connection->setExportedObject<FileProviderServiceProtocol>(std::make_shared<ServiceObject>(service_));
    connection->resume();
    return true;
}

}  // namespace fileprovider
