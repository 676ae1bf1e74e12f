/*
 * Decides from the team account's record whether sync is allowed; a list that is present but empty
 * denies it, unlike an absent one.
 */
#include "Common/EnterpriseFeaturePolicy.h"

#include <algorithm>

namespace orvane {

EnterpriseFeaturePolicy EnterpriseFeaturePolicy::evaluate(const VQMEnterprise& enterprise, const VQMUser&) {
  EnterpriseFeaturePolicy policy;
  policy.useSync = !enterprise.features ||
                   std::find(enterprise.features->begin(), enterprise.features->end(), "sync") !=
                       enterprise.features->end();
  return policy;
}

}  // namespace orvane
