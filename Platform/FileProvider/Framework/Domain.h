// A file-provider domain: one tree of items that one extension serves.
//
// The identifier is chosen by the program that adds the domain and is how
// the system, its managers and the extension name it; the display name is
// what the user sees.  A domain the system lists also tells whether it is
// disconnected (its extension is then called for nothing) and why.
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

    bool isDisconnected() const { return disconnected_; }
    void setDisconnected(bool value) { disconnected_ = value; }

    friend bool operator==(const Domain&, const Domain&) = default;

private:
    std::string identifier_;
    std::string displayName_;
    bool supportsStringSearch_ = false;
    bool disconnected_ = false;
};

}  // namespace fileprovider
