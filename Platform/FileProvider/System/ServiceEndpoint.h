// The file-provider service as its clients reach it: the listener
// delegate that accepts connections of this user only and exports, on each,
// an object answering FileProviderServiceProtocol from the service.
//
// A connection's requests run one after another on a queue of its own, off
// the connection's thread; a signal's answer waits for its pass without
// holding that queue.
//
// THREAD-SAFETY: as XPC calls it.
#pragma once

#include <memory>

#include "Platform/FileProvider/System/FileProviderService.h"
#include "Platform/Foundation/XPC/XPCListener.h"

namespace fileprovider {

class ServiceListenerDelegate final : public foundation::XPCListenerDelegate {
public:
    explicit ServiceListenerDelegate(std::shared_ptr<FileProviderService> service) : service_(std::move(service)) {}

    bool shouldAcceptNewConnection(foundation::XPCListener& listener,
                                   const std::shared_ptr<foundation::XPCConnection>& connection) override;

private:
    std::shared_ptr<FileProviderService> service_;
};

}  // namespace fileprovider
