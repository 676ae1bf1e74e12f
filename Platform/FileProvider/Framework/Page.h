// A position in a listing, as opaque bytes chosen by the enumerator.
//
// The system starts every listing with one of the two initial pages (it
// asks for one or the other sort order) and then hands back whatever page
// the enumerator returned with its last batch.  The initial pages are not
// 8 bytes long, so no 8-byte token an enumerator writes can equal them.
#pragma once

#include "Platform/FileProvider/Framework/ItemVersion.h"

namespace fileprovider {

class Page {
public:
    explicit Page(Bytes data) : data_(std::move(data)) {}

    static const Page& initialPageSortedByDate();
    static const Page& initialPageSortedByName();

    const Bytes& data() const { return data_; }
    bool isInitialPage() const {
        return *this == initialPageSortedByDate() || *this == initialPageSortedByName();
    }

    friend bool operator==(const Page&, const Page&) = default;

private:
    Bytes data_;
};

}  // namespace fileprovider
