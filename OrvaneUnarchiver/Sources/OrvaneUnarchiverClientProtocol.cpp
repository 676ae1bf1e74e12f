/*
 * Describes the progress message to the XPC layer: the interface ties the selector to the method,
 * and the proxy turns a local call into a sent message under the same selector.
 */
#include "OrvaneUnarchiver/Sources/OrvaneUnarchiverClientProtocol.h"

namespace orvane {
namespace {

class OrvaneUnarchiverClientProxy final : public OrvaneUnarchiverClientProtocol, foundation::XPCRemoteObject {
public:
    using XPCRemoteObject::XPCRemoteObject;

    void unarchiveProgress(std::int64_t bytes) override { send("unarchiveProgress:", bytes); }
};

}  // namespace

const foundation::XPCInterface& OrvaneUnarchiverClientProtocol::xpcInterface() {
    // Built on the first call and shared by later ones.
    static const auto interface =
        foundation::XPCInterface::Builder<OrvaneUnarchiverClientProtocol>("OrvaneUnarchiverClientProtocol")
            .method("unarchiveProgress:", &OrvaneUnarchiverClientProtocol::unarchiveProgress)
            .proxy<OrvaneUnarchiverClientProxy>();
    return interface;
}

}  // namespace orvane
