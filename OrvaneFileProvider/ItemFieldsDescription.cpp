/*
 * Tests each known field against the set and appends the names found, so the list's order decides
 * the text.
 */
#include "OrvaneFileProvider/ItemFieldsDescription.h"

namespace orvane {

std::string description(fileprovider::ItemFields fields) {
    std::string text = "[";
    for (const auto field : fileprovider::kAllItemFields) {
        if (!fields.contains(field)) continue;
        // Past length 1 a name already follows the bracket.
        if (text.size() > 1) text += ", ";
        text += ".";
        text += fileprovider::fieldName(field);
    }
    return text + "]";
}

}  // namespace orvane
