// The messages of one protocol: what a connection exports and what it
// expects of its peer.
//
// A protocol is an abstract C++ class whose methods return void and take
// codable arguments (see XPCValue.h); a method whose last parameter is a
// std::function<void(R...)> expects a reply, which travels back as the
// values R...; every other method is one-way.  Its interface names each
// method by its selector -- the wire name -- and gives the proxy class that
// turns calls on the client side into messages:
//
//   class Greeter {
//   public:
//       virtual ~Greeter() = default;
//       virtual void greet(const std::string& name, std::function<void(std::string)> reply) = 0;
//       virtual void wave() = 0;
//       static const foundation::XPCInterface& xpcInterface();
//   };
//   class GreeterProxy final : public Greeter, foundation::XPCRemoteObject {
//   public:
//       using XPCRemoteObject::XPCRemoteObject;
//       void greet(const std::string& name, std::function<void(std::string)> reply) override {
//           call("greet:reply:", std::move(reply), name);
//       }
//       void wave() override { send("wave"); }
//   };
//   const foundation::XPCInterface& Greeter::xpcInterface() {
//       static const auto interface = foundation::XPCInterface::Builder<Greeter>("Greeter")
//           .method("greet:reply:", &Greeter::greet)
//           .method("wave", &Greeter::wave)
//           .proxy<GreeterProxy>();
//       return interface;
//   }
//
// On the exporting side a message is decoded strictly against the method's
// parameter types; a message for an unknown selector, with the wrong number
// or types of arguments, breaks the connection (see XPCConnection.h).
//
// The reply block handed to an exported method may be called from any
// thread; the first call sends the reply and later calls do nothing.  When
// every copy of the block is destroyed without a call, the requester is told
// (its proxy's error handler receives NSXPCConnectionReplyInvalid), so no
// request waits for ever.
//
// THREAD-SAFETY: an XPCInterface is immutable once built and may be shared
// by any number of connections and threads.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/XPC/XPCValue.h"

namespace foundation {

namespace detail {

// The receiving end of one request: sends the reply at most once.
class XPCReplySink {
public:
    virtual ~XPCReplySink() = default;
    virtual void send(std::vector<XPCValue> values) = 0;
};

// A reply awaited by the sending side.  `deliver` decodes and calls the reply
// block (false: the values do not fit it); `fail` reports that none will come.
struct XPCPendingReply {
    std::function<bool(std::vector<XPCValue>&)> deliver;
    std::function<void(const Error&)> fail;
};

// What a proxy sends through: its connection, seen weakly.
class XPCMessageSender {
public:
    virtual ~XPCMessageSender() = default;
    virtual void sendMessage(std::string_view selector, std::vector<XPCValue> arguments,
                             std::optional<XPCPendingReply> reply) = 0;
};

template <typename T>
struct IsReplyBlock : std::false_type {};
template <typename... R>
struct IsReplyBlock<std::function<void(R...)>> : std::true_type {};

template <typename Tuple, std::size_t N = std::tuple_size_v<Tuple>>
struct LastIsReplyBlock : IsReplyBlock<std::tuple_element_t<N - 1, Tuple>> {};
template <typename Tuple>
struct LastIsReplyBlock<Tuple, 0> : std::false_type {};

template <typename Tuple, std::size_t... I>
bool decodeAll(std::vector<XPCValue>& values, Tuple& out, std::index_sequence<I...>) {
    return values.size() == sizeof...(I) &&
           (XPCCodable<std::tuple_element_t<I, Tuple>>::decode(values[I], std::get<I>(out)) && ...);
}

template <typename Block>
struct ReplyBlockMaker;
template <typename... R>
struct ReplyBlockMaker<std::function<void(R...)>> {
    static std::function<void(R...)> make(std::shared_ptr<XPCReplySink> sink) {
        return [sink = std::move(sink)](R... values) {
            sink->send({XPCCodable<std::decay_t<R>>::encode(values)...});
        };
    }
};

template <typename... R>
bool deliverReply(const std::function<void(R...)>& block, std::vector<XPCValue>& values) {
    std::tuple<std::decay_t<R>...> decoded;
    if (!decodeAll(values, decoded, std::index_sequence_for<R...>{})) {
        return false;
    }
    std::apply(block, std::move(decoded));
    return true;
}

}  // namespace detail

class XPCRemoteObject;

class XPCInterface {
public:
    // Calls the method on `object` (a pointer to the protocol) with the
    // decoded arguments; false when they do not fit its parameters.
    using Invoker = std::function<bool(void* object, std::vector<XPCValue>& arguments,
                                       std::shared_ptr<detail::XPCReplySink> reply)>;
    using ProxyFactory = std::function<std::shared_ptr<void>(std::shared_ptr<detail::XPCMessageSender>)>;

    struct Method {
        bool expectsReply = false;
        Invoker invoke;
    };

    template <typename P>
    class Builder;

    const std::string& name() const { return data_->name; }
    std::type_index protocol() const { return data_->protocol; }
    // The method of `selector`, or null.
    const Method* method(std::string_view selector) const {
        auto it = data_->methods.find(selector);
        return it == data_->methods.end() ? nullptr : &it->second;
    }
    // A new proxy (pointing to the protocol, type-erased) sending through `sender`.
    std::shared_ptr<void> makeProxy(std::shared_ptr<detail::XPCMessageSender> sender) const {
        return data_->makeProxy(std::move(sender));
    }

private:
    struct Data {
        std::string name;
        std::type_index protocol = typeid(void);
        std::map<std::string, Method, std::less<>> methods;
        ProxyFactory makeProxy;
    };
    explicit XPCInterface(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

    std::shared_ptr<const Data> data_;
};

template <typename P>
class XPCInterface::Builder {
public:
    explicit Builder(std::string name) : data_(std::make_shared<Data>()) {
        data_->name = std::move(name);
        data_->protocol = typeid(P);
    }

    template <typename... A>
    Builder& method(std::string selector, void (P::*member)(A...)) {
        using Args = std::tuple<std::decay_t<A>...>;
        constexpr std::size_t n = sizeof...(A);
        Method m;
        if constexpr (detail::LastIsReplyBlock<Args>::value) {
            m.expectsReply = true;
            m.invoke = [member](void* object, std::vector<XPCValue>& arguments,
                                std::shared_ptr<detail::XPCReplySink> reply) {
                return invokeWithReply<Args>(static_cast<P*>(object), member, arguments,
                                             std::move(reply), std::make_index_sequence<n - 1>{});
            };
        } else {
            m.invoke = [member](void* object, std::vector<XPCValue>& arguments,
                                std::shared_ptr<detail::XPCReplySink>) {
                return invokeOneway<Args>(static_cast<P*>(object), member, arguments,
                                          std::make_index_sequence<n>{});
            };
        }
        if (!data_->methods.emplace(std::move(selector), std::move(m)).second) {
            throw std::logic_error("XPC interface " + data_->name + " names a selector twice");
        }
        return *this;
    }

    // Ends the description with the proxy class, which derives from P and
    // from XPCRemoteObject and is constructible from its sender.
    template <typename Proxy>
    XPCInterface proxy() {
        data_->makeProxy = [](std::shared_ptr<detail::XPCMessageSender> sender) {
            std::shared_ptr<P> proxy = std::make_shared<Proxy>(std::move(sender));
            return std::shared_ptr<void>(std::move(proxy));
        };
        return XPCInterface(std::move(data_));
    }

private:
    template <typename Args, typename M, std::size_t... I>
    static bool invokeOneway(P* object, M member, std::vector<XPCValue>& arguments,
                             std::index_sequence<I...> seq) {
        Args decoded;
        if (!detail::decodeAll(arguments, decoded, seq)) {
            return false;
        }
        (object->*member)(std::move(std::get<I>(decoded))...);
        return true;
    }

    template <typename Args, typename M, std::size_t... I>
    static bool invokeWithReply(P* object, M member, std::vector<XPCValue>& arguments,
                                std::shared_ptr<detail::XPCReplySink> reply,
                                std::index_sequence<I...> seq) {
        std::tuple<std::tuple_element_t<I, Args>...> decoded;
        if (!detail::decodeAll(arguments, decoded, seq)) {
            return false;
        }
        using Block = std::tuple_element_t<sizeof...(I), Args>;
        (object->*member)(std::move(std::get<I>(decoded))...,
                          detail::ReplyBlockMaker<Block>::make(std::move(reply)));
        return true;
    }

    std::shared_ptr<Data> data_;
};

// The base of proxy classes: encodes calls into messages.  A call on a proxy
// whose connection is gone or invalidated sends nothing; a reply-expecting
// call then reports NSXPCConnectionInvalid to the proxy's error handler.
class XPCRemoteObject {
public:
    explicit XPCRemoteObject(std::shared_ptr<detail::XPCMessageSender> sender)
        : sender_(std::move(sender)) {}
    virtual ~XPCRemoteObject() = default;

protected:
    template <typename... A>
    void send(std::string_view selector, const A&... arguments) {
        sender_->sendMessage(selector, {XPCCodable<A>::encode(arguments)...}, std::nullopt);
    }

    template <typename... R, typename... A>
    void call(std::string_view selector, std::function<void(R...)> reply, const A&... arguments) {
        detail::XPCPendingReply pending;
        pending.deliver = [reply = std::move(reply)](std::vector<XPCValue>& values) {
            return detail::deliverReply(reply, values);
        };
        sender_->sendMessage(selector, {XPCCodable<A>::encode(arguments)...}, std::move(pending));
    }

private:
    std::shared_ptr<detail::XPCMessageSender> sender_;
};

}  // namespace foundation
