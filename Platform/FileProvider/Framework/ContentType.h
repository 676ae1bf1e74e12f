// The kind of an item's contents, named by a type identifier.
//
// Types are compared by equality of their identifiers, never by conformance:
// a folder is not "an item" for the purpose of a comparison.  The constants
// use the shared MIME names where one exists.
//
// THREAD-SAFETY: an immutable value; the constants are built on first use.
#pragma once

#include <string>

namespace fileprovider {

class ContentType {
public:
    explicit ContentType(std::string identifier) : identifier_(std::move(identifier)) {}

    static const ContentType& folder();         // "inode/directory"
    static const ContentType& symbolicLink();   // "inode/symlink"
    static const ContentType& aliasFile();      // "application/x-fileprovider-alias"
    static const ContentType& item();           // "application/x-fileprovider-item": any item
    static const ContentType& data();           // "application/octet-stream": any bytes

    const std::string& identifier() const { return identifier_; }

    friend bool operator==(const ContentType&, const ContentType&) = default;

private:
    std::string identifier_;
};

}  // namespace fileprovider
