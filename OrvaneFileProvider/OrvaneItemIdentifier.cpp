/*
 * Maps item identifiers between the system's form and the extension's in both directions, so that
 * the root and trash containers survive the round trip and other strings pass through as they are.
 */
#include "OrvaneFileProvider/OrvaneItemIdentifier.h"

namespace orvane {

const OrvaneItemIdentifier OrvaneItemIdentifier::root("0");
const OrvaneItemIdentifier OrvaneItemIdentifier::trash("X");
const OrvaneItemIdentifier OrvaneItemIdentifier::myFolder("01");

OrvaneItemIdentifier::OrvaneItemIdentifier(const fileprovider::ItemIdentifier& identifier) {
    if (identifier == fileprovider::ItemIdentifier::rootContainer()) {
        id_ = "0";
    } else if (identifier == fileprovider::ItemIdentifier::trashContainer()) {
        id_ = "X";
    } else {
        id_ = identifier.rawValue();
    }
}

fileprovider::ItemIdentifier OrvaneItemIdentifier::systemIdentifier() const {
    if (id_ == "0") return fileprovider::ItemIdentifier::rootContainer();
    if (id_ == "X") return fileprovider::ItemIdentifier::trashContainer();
    // An id that arrived as the raw string "0" or "X" does not get here: it has already become a
    // container above.
    return fileprovider::ItemIdentifier(id_);
}

}  // namespace orvane
