#pragma once
// The files among the first entries of the signed-in user's own folder, as
// the menu's shared-link command offers them.
#include <string>
#include <vector>

namespace orvane {

/// The identifiers of the files (not folders) among the first twenty
/// entries of the own folder, in the order listed. Blocking; throws when
/// the host matches no environment or the listing fails.
std::vector<std::string> ownFolderFileIdentifiers();

}  // namespace orvane
