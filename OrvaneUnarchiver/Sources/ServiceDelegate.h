// The service's listener delegate: accepts connections from peers of the
// same installation and gives each its own OrvaneUnarchiver.
//
// A peer is accepted only when the kernel's credentials of the socket
// (SO_PEERCRED) name this process's effective user and the peer's
// executable lies in this service's own folder; every other connection is
// refused and logged.
#pragma once

#include <memory>

#include "Common/AppLog.h"
#include "OrvaneUnarchiver/Sources/OrvaneUnarchiver.h"
#include "Platform/Foundation/XPC/XPCListener.h"

namespace orvane {

class ServiceDelegate final : public foundation::XPCListenerDelegate {
public:
    // `clock` is handed to every OrvaneUnarchiver (tests replace it).
    explicit ServiceDelegate(OrvaneUnarchiver::Clock clock = OrvaneUnarchiver::systemClock());

    bool shouldAcceptNewConnection(foundation::XPCListener& listener,
                                   const std::shared_ptr<foundation::XPCConnection>& newConnection) override;

private:
    const AppLog logger{"ServiceDelegate"};
    const OrvaneUnarchiver::Clock clock_;
};

}  // namespace orvane
