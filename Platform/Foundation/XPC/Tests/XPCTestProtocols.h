// The protocols the XPC tests speak, and the service object the test
// executable serves when started as a service (see XPCTestMain.cpp).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Foundation/XPC/XPCConnection.h"
#include "Platform/Foundation/XPC/XPCInterface.h"
#include "Platform/Foundation/XPC/XPCListener.h"
#include "Platform/Foundation/XPC/XPCServiceDirectory.h"

namespace xpctest {

// Used on both sides: the test process registers its own executable under this name, and the
// started process compares XPC_SERVICE_NAME with it to decide whether to serve.
inline constexpr const char* kServiceName = "test.xpc.service";
// Registered like the name above, but for an executable called no-such-service.
inline constexpr const char* kMissingServiceName = "test.xpc.missing";

// The reverse direction: the service calls this on the process that connected to it, through a
// ClientProxy.
class Client {
public:
    virtual ~Client() = default;
    virtual void tick(std::int32_t n) = 0;
    static const foundation::XPCInterface& xpcInterface();
};

// Methods that take a reply block expect an answer; note and crash are sent without one.
class Service {
public:
    virtual ~Service() = default;
    // The optional number lets a test pass null as well as a value, in both directions.
    virtual void echo(const std::string& text, std::optional<std::int64_t> number,
                      std::function<void(std::string, std::optional<std::int64_t>)> reply) = 0;
    virtual void note(std::int32_t n) = 0;
    // Replies from another thread, twice: only the first may arrive.
    virtual void replyTwiceLater(std::int32_t n, std::function<void(std::int32_t)> reply) = 0;
    // Lets go of the reply block without calling it.
    virtual void dropReply(std::function<void(bool)> reply) = 0;
    // Sends `count` ticks to the client, then replies.
    virtual void tickBack(std::int32_t count, std::function<void(bool)> reply) = 0;
    // Lets the caller tell which process did the work.
    virtual void processID(std::function<void(std::int64_t)> reply) = 0;
    // Ends the service process at once.
    virtual void crash() = 0;
    static const foundation::XPCInterface& xpcInterface();
};

// XPCRemoteObject is a private base, so holders of the proxy see the Client methods and not send.
class ClientProxy final : public Client, foundation::XPCRemoteObject {
public:
    using XPCRemoteObject::XPCRemoteObject;
    void tick(std::int32_t n) override { send("tick:", n); }
};

// Turns each call into a message. The selector strings must match those registered in
// Service::xpcInterface, since the compiler does not compare the two.
class ServiceProxy final : public Service, foundation::XPCRemoteObject {
public:
    using XPCRemoteObject::XPCRemoteObject;
    void echo(const std::string& text, std::optional<std::int64_t> number,
              std::function<void(std::string, std::optional<std::int64_t>)> reply) override {
        // The reply block goes first and the arguments after it, although the selector and the
        // signature both name the reply last.
        call("echo:number:reply:", std::move(reply), text, number);
    }
    void note(std::int32_t n) override { send("note:", n); }
    void replyTwiceLater(std::int32_t n, std::function<void(std::int32_t)> reply) override {
        call("replyTwiceLater:reply:", std::move(reply), n);
    }
    void dropReply(std::function<void(bool)> reply) override { call("dropReply:", std::move(reply)); }
    void tickBack(std::int32_t count, std::function<void(bool)> reply) override {
        call("tickBack:reply:", std::move(reply), count);
    }
    void processID(std::function<void(std::int64_t)> reply) override {
        call("processID:", std::move(reply));
    }
    void crash() override { send("crash"); }
};

// Defined down here because the builder needs ClientProxy as a complete type. The static is built
// once, on first use, and the returned reference stays valid until the process exits.
inline const foundation::XPCInterface& Client::xpcInterface() {
    static const auto interface = foundation::XPCInterface::Builder<Client>("Client")
                                      .method("tick:", &Client::tick)
                                      .proxy<ClientProxy>();
    return interface;
}

inline const foundation::XPCInterface& Service::xpcInterface() {
    // Pairs each selector with the member it invokes; a method added to Service needs an entry
    // here and an override in both ServiceProxy and ServiceObject.
    static const auto interface = foundation::XPCInterface::Builder<Service>("Service")
                                      .method("echo:number:reply:", &Service::echo)
                                      .method("note:", &Service::note)
                                      .method("replyTwiceLater:reply:", &Service::replyTwiceLater)
                                      .method("dropReply:", &Service::dropReply)
                                      .method("tickBack:reply:", &Service::tickBack)
                                      .method("processID:", &Service::processID)
                                      .method("crash", &Service::crash)
                                      .proxy<ServiceProxy>();
    return interface;
}

// The exported object of the test service.
class ServiceObject final : public Service {
public:
    // Weak because the connection is given this object as its exported object; a strong pointer
    // back could keep both alive.
    std::weak_ptr<foundation::XPCConnection> connection;
    // May be empty, in which case note does nothing.
    std::function<void(std::int32_t)> onNote;

    void echo(const std::string& text, std::optional<std::int64_t> number,
              std::function<void(std::string, std::optional<std::int64_t>)> reply) override {
        reply(text, number);
    }
    void note(std::int32_t n) override {
        if (onNote) {
            onNote(n);
        }
    }
    void replyTwiceLater(std::int32_t n, std::function<void(std::int32_t)> reply) override {
        // Copies n and reply because the method returns while the detached thread may still be
        // running. For n = 5 the block is called with 5, then with 6.
        std::thread([n, reply] {
            reply(n);
            reply(n + 1);
        }).detach();
    }
    // The unnamed parameter is destroyed uncalled when the call is over.
    void dropReply(std::function<void(bool)>) override {}
    void tickBack(std::int32_t count, std::function<void(bool)> reply) override {
        // The locked pointer keeps the connection alive while the ticks go out. A count of 3 sends
        // 0, 1 and 2 and replies true; zero or a negative count sends none and still replies true.
        // If the connection is gone, nothing is sent and the reply is false.
        auto c = connection.lock();
        auto client = c ? c->remoteObjectProxy<Client>() : nullptr;
        for (std::int32_t i = 0; client && i < count; ++i) {
            client->tick(i);
        }
        reply(client != nullptr);
    }
    void processID(std::function<void(std::int64_t)> reply) override { reply(::getpid()); }
    // _exit skips destructors, exit handlers and stream flushing, so the process ends without an
    // orderly shutdown.
    void crash() override { ::_exit(3); }
};

// Accepts peers of this installation and serves a ServiceObject to each.
class ServiceDelegate final : public foundation::XPCListenerDelegate {
public:
    // Runs once per accepted connection, before the object is exported, so an onNote set here is
    // in place for the first message. Empty means no extra setup.
    std::function<void(ServiceObject&)> configure;

    bool shouldAcceptNewConnection(foundation::XPCListener&,
                                   const std::shared_ptr<foundation::XPCConnection>& connection) override {
        const auto peer = connection->peerCredentials();
        // A peer whose credentials cannot be read is turned away just like one from another
        // installation.
        if (!peer || !foundation::isPeerOfSameInstallation(
                         *peer, ::geteuid(), foundation::XPCServiceDirectory::ownInstallationFolder())) {
            return false;
        }
        // Both interfaces and the exported object are set before resume, so that messages find
        // them in place once the connection runs.
        connection->setExportedInterface(Service::xpcInterface());
        connection->setRemoteObjectInterface(Client::xpcInterface());
        auto object = std::make_shared<ServiceObject>();
        object->connection = connection;
        if (configure) {
            configure(*object);
        }
        connection->setExportedObject<Service>(object);
        connection->resume();
        return true;
    }
};

}  // namespace xpctest
