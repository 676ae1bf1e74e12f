#include "OrvaneFileProvider/ItemFieldsDescription.h"

#include <array>
#include <utility>

namespace orvane {

std::string description(fileprovider::ItemFields fields) {
    using fileprovider::ItemField;
    static constexpr std::array<std::pair<ItemField, const char*>, 11> names = {{
        {ItemField::contents, ".contents"},
        {ItemField::filename, ".filename"},
        {ItemField::parentItemIdentifier, ".parentItemIdentifier"},
        {ItemField::lastUsedDate, ".lastUsedDate"},
        {ItemField::tagData, ".tagData"},
        {ItemField::favoriteRank, ".favoriteRank"},
        {ItemField::creationDate, ".creationDate"},
        {ItemField::contentModificationDate, ".contentModificationDate"},
        {ItemField::fileSystemFlags, ".fileSystemFlags"},
        {ItemField::extendedAttributes, ".extendedAttributes"},
        {ItemField::typeAndCreator, ".typeAndCreator"},
    }};
    std::string text = "[";
    for (const auto& [field, name] : names) {
        if (!fields.contains(field)) continue;
        if (text.size() > 1) text += ", ";
        text += name;
    }
    return text + "]";
}

}  // namespace orvane
