// The version of an item: two opaque byte strings chosen by the extension.
//
// The content version changes when the item's contents change; the metadata
// version when anything else the system shows changes (name, parent, dates).
// The system compares versions byte for byte and never interprets them.
//
// THREAD-SAFETY: an immutable value.
#pragma once

#include <cstdint>
#include <vector>

namespace fileprovider {

using Bytes = std::vector<std::uint8_t>;

class ItemVersion {
public:
    ItemVersion(Bytes contentVersion, Bytes metadataVersion)
        : contentVersion_(std::move(contentVersion)), metadataVersion_(std::move(metadataVersion)) {}

    const Bytes& contentVersion() const { return contentVersion_; }
    const Bytes& metadataVersion() const { return metadataVersion_; }

    friend bool operator==(const ItemVersion&, const ItemVersion&) = default;

private:
    Bytes contentVersion_;
    Bytes metadataVersion_;
};

}  // namespace fileprovider
