/*
 * Holds the system's three container identifiers as function-local statics, each built on first
 * call and then shared by reference, so callers running during static initialisation get a
 * finished value.
 */
#include "Platform/FileProvider/Framework/ItemIdentifier.h"

namespace fileprovider {

const ItemIdentifier& ItemIdentifier::rootContainer() {
    static const ItemIdentifier value{std::string(kRootContainerRawValue)};
    return value;
}

const ItemIdentifier& ItemIdentifier::trashContainer() {
    static const ItemIdentifier value{std::string(kTrashContainerRawValue)};
    return value;
}

const ItemIdentifier& ItemIdentifier::workingSet() {
    static const ItemIdentifier value{std::string(kWorkingSetRawValue)};
    return value;
}

}  // namespace fileprovider
