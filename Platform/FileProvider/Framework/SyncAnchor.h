// A point in an extension's change history, as opaque bytes.
//
// The extension returns one with every batch of changes and with
// `currentSyncAnchor`; the system hands it back to ask for the changes
// since.  An anchor with no bytes is the system's "from the beginning".
#pragma once

#include "Platform/FileProvider/Framework/ItemVersion.h"

namespace fileprovider {

class SyncAnchor {
public:
    explicit SyncAnchor(Bytes data) : data_(std::move(data)) {}

    const Bytes& data() const { return data_; }

    friend bool operator==(const SyncAnchor&, const SyncAnchor&) = default;

private:
    Bytes data_;
};

}  // namespace fileprovider
