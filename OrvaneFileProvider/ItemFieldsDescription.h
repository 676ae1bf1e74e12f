// The log text of a set of item fields: "[.contents, .filename]", the names
// in bit order whatever order the set was built in; unknown bits are left
// out, and the empty set is "[]".
#pragma once

#include <string>

#include "Platform/FileProvider/Framework/ItemFields.h"

namespace orvane {

std::string description(fileprovider::ItemFields fields);

}  // namespace orvane
