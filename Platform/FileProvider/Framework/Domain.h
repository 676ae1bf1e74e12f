// A file-provider domain: one tree of items that one extension serves.
//
// The identifier is chosen by the program that adds the domain and is how
// the system, its managers and the extension name it; the display name is
// what the user sees.
#pragma once

#include <string>

namespace fileprovider {

class Domain {
public:
    Domain(std::string identifier, std::string displayName)
        : identifier_(std::move(identifier)), displayName_(std::move(displayName)) {}

    const std::string& identifier() const { return identifier_; }
    const std::string& displayName() const { return displayName_; }

    // Whether the system offers string search in the domain.
    bool supportsStringSearch() const { return supportsStringSearch_; }
    void setSupportsStringSearch(bool value) { supportsStringSearch_ = value; }

    friend bool operator==(const Domain&, const Domain&) = default;

private:
    std::string identifier_;
    std::string displayName_;
    bool supportsStringSearch_ = false;
};

}  // namespace fileprovider
