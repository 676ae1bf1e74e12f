// How the system removes a domain, and how it disconnects one.
//
// `removeAll` drops every local copy; `preserveDirtyUserData` first keeps the
// contents of items that have changes not yet handed to the extension in a
// folder of their own, which the removal answers.  The raw values are what
// the host logs.
#pragma once

#include <cstdint>

#include "Platform/FileProvider/Framework/OptionSet.h"

namespace fileprovider {

enum class DomainRemovalMode : std::int32_t {
    removeAll = 0,
    preserveDirtyUserData = 1,
};

enum class DomainDisconnectionOption : std::uint64_t {
    // The disconnection ends when the system service starts again.
    temporary = 1 << 0,
};
using DomainDisconnectionOptions = OptionSet<DomainDisconnectionOption>;

}  // namespace fileprovider
