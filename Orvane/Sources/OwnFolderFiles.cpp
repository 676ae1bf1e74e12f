#include "Orvane/Sources/OwnFolderFiles.h"

#include "Orvane/Authentication/Authenticator.h"
#include "Common/SharedContainerDefaults.h"
#include "Common/WebConnection.h"
#include "Common/WebService/ItemParameters.h"

namespace orvane {
namespace {

constexpr const char* ownFolderIdentifier = "01";
constexpr int64_t listingLimit = 20;

}  // namespace

std::vector<std::string> ownFolderFileIdentifiers() {
  const OrvaneBackend backend = Authenticator::backendForSharedDomain();
  const WebConnection connection(backend, true);
  const LSResult listing =
      connection.makeAPICall(WebService::LSParameter(ownFolderIdentifier, 0, listingLimit), std::nullopt, true);
  std::vector<std::string> identifiers;
  for (const auto& item : listing.items) {
    if (!item.isFolder) identifiers.push_back(item.identifier);
  }
  return identifiers;
}

}  // namespace orvane
