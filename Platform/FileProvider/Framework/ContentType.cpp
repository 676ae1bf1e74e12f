/*
 * Builds each shared constant as a function-local static: the first call constructs it, C++ makes
 * concurrent first calls wait for that one construction, and later calls return a reference to the
 * same object until the program exits.
 */
#include "Platform/FileProvider/Framework/ContentType.h"

namespace fileprovider {

const ContentType& ContentType::folder() {
    static const ContentType value{"inode/directory"};
    return value;
}

const ContentType& ContentType::symbolicLink() {
    static const ContentType value{"inode/symlink"};
    return value;
}

const ContentType& ContentType::aliasFile() {
    static const ContentType value{"application/x-fileprovider-alias"};
    return value;
}

const ContentType& ContentType::item() {
    static const ContentType value{"application/x-fileprovider-item"};
    return value;
}

const ContentType& ContentType::data() {
    static const ContentType value{"application/octet-stream"};
    return value;
}

}  // namespace fileprovider
