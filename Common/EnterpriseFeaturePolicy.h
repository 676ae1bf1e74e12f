#pragma once
// What the team account's plan lets this client do.
//
// The service names the plan's features in the team account record
// (`VQMEnterprise::features`). A record without that list comes from a
// service that does not restrict features by plan: everything is allowed.
// With a list, sync is allowed when it holds "sync". A visitor's own rights
// do not change what the plan allows.

#include "Common/Records/VQMEnterprise.h"
#include "Common/Records/VQMUser.h"

namespace orvane {

struct EnterpriseFeaturePolicy {
  bool useSync = false;

  static EnterpriseFeaturePolicy evaluate(const VQMEnterprise& enterprise, const VQMUser& user);
};

}  // namespace orvane
