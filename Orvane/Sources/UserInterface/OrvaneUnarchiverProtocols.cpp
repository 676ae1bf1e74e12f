#include "Orvane/Sources/UserInterface/OrvaneUnarchiverProtocols.h"

namespace orvane {
namespace {

class UnarchiverProxy final : public OrvaneUnarchiverProtocol, foundation::XPCRemoteObject {
 public:
  using XPCRemoteObject::XPCRemoteObject;
  void unarchive(const std::string& atPath, Completion completion) override {
    call("unarchiveAtPath:completion:", std::move(completion), atPath);
  }
  void cancelUnarchive() override { send("cancelUnarchive"); }
};

class UnarchiverClientProxy final : public OrvaneUnarchiverClientProtocol, foundation::XPCRemoteObject {
 public:
  using XPCRemoteObject::XPCRemoteObject;
  void unarchiveProgress(std::int64_t bytes) override { send("unarchiveProgress:", bytes); }
};

}  // namespace

const foundation::XPCInterface& OrvaneUnarchiverProtocol::xpcInterface() {
  static const auto interface = foundation::XPCInterface::Builder<OrvaneUnarchiverProtocol>("OrvaneUnarchiverProtocol")
                                    .method("unarchiveAtPath:completion:", &OrvaneUnarchiverProtocol::unarchive)
                                    .method("cancelUnarchive", &OrvaneUnarchiverProtocol::cancelUnarchive)
                                    .proxy<UnarchiverProxy>();
  return interface;
}

const foundation::XPCInterface& OrvaneUnarchiverClientProtocol::xpcInterface() {
  static const auto interface =
      foundation::XPCInterface::Builder<OrvaneUnarchiverClientProtocol>("OrvaneUnarchiverClientProtocol")
          .method("unarchiveProgress:", &OrvaneUnarchiverClientProtocol::unarchiveProgress)
          .proxy<UnarchiverClientProxy>();
  return interface;
}

}  // namespace orvane
