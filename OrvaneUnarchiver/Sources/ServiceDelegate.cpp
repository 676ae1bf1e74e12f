/*
 * Decides whether a new connection is served and, if so, sets it up with an unarchiver of its own,
 * so cancel flags are not shared between connections.
 */
#include "OrvaneUnarchiver/Sources/ServiceDelegate.h"

#include <unistd.h>

#include "OrvaneUnarchiver/Sources/OrvaneUnarchiverClientProtocol.h"
#include "OrvaneUnarchiver/Sources/OrvaneUnarchiverProtocol.h"
#include "Platform/Foundation/XPC/XPCServiceDirectory.h"

namespace orvane {

ServiceDelegate::ServiceDelegate(OrvaneUnarchiver::Clock clock) : clock_(std::move(clock)) {}

bool ServiceDelegate::shouldAcceptNewConnection(foundation::XPCListener&,
                                                const std::shared_ptr<foundation::XPCConnection>& newConnection) {
    const auto peer = newConnection->peerCredentials();
    // Missing credentials refuse the connection just as a mismatch does; the log then shows
    // process 0.
    if (!peer || !foundation::isPeerOfSameInstallation(*peer, ::geteuid(),
                                                       foundation::XPCServiceDirectory::ownInstallationFolder())) {
        logger.error("Refused a connection from process " +
                     std::to_string(peer ? peer->processIdentifier : 0) + " of another installation");
        return false;
    }
    newConnection->setExportedInterface(OrvaneUnarchiverProtocol::xpcInterface());
    newConnection->setRemoteObjectInterface(OrvaneUnarchiverClientProtocol::xpcInterface());
    auto unarchiver = std::make_shared<OrvaneUnarchiver>(clock_);
    // A weak link back: the connection holds the unarchiver, so a strong one would keep both
    // alive.
    unarchiver->connection = newConnection;
    newConnection->setExportedObject<OrvaneUnarchiverProtocol>(unarchiver);
    // Resumed last, once both interfaces and the exported object are in place.
    newConnection->resume();
    return true;
}

}  // namespace orvane
