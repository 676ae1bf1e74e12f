/*
 * Builds the root entry as its own parent, with the reading capability and neither size, date nor
 * role.
 */
#include "Common/Records/Entry.h"

namespace orvane {

RootEntry::RootEntry()
    : Entry(EntryFields{systemRootContainerIdentifier, systemRootContainerIdentifier, "Orvane", std::nullopt,
                        std::nullopt, Capability::reading, std::nullopt}) {}

}  // namespace orvane
