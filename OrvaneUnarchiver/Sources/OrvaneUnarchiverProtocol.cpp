/*
 * Binds the service's two messages to their selectors: the interface maps each selector to a
 * method, and the proxy maps the method calls back to the same selectors, so the strings in both
 * places must agree.
 */
#include "OrvaneUnarchiver/Sources/OrvaneUnarchiverProtocol.h"

namespace orvane {
namespace {

class OrvaneUnarchiverProxy final : public OrvaneUnarchiverProtocol, foundation::XPCRemoteObject {
public:
    using XPCRemoteObject::XPCRemoteObject;

    void unarchive(const std::string& atPath, Completion completion) override {
        // The completion is passed ahead of the path, though the selector names it last.
        call("unarchiveAtPath:completion:", std::move(completion), atPath);
    }
    void cancelUnarchive() override { send("cancelUnarchive"); }
};

}  // namespace

const foundation::XPCInterface& OrvaneUnarchiverProtocol::xpcInterface() {
    static const auto interface =
        foundation::XPCInterface::Builder<OrvaneUnarchiverProtocol>("OrvaneUnarchiverProtocol")
            .method("unarchiveAtPath:completion:", &OrvaneUnarchiverProtocol::unarchive)
            .method("cancelUnarchive", &OrvaneUnarchiverProtocol::cancelUnarchive)
            .proxy<OrvaneUnarchiverProxy>();
    return interface;
}

}  // namespace orvane
