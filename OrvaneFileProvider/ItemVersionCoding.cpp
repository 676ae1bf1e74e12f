/*
 * Packs 64-bit version values into an item version's byte strings and reads them back, with base64
 * text for logs.
 */
#include "OrvaneFileProvider/ItemVersionCoding.h"

#include <algorithm>

#include "Platform/Foundation/Base64.h"

namespace orvane {

fileprovider::Bytes versionBytes(std::int64_t value) {
    fileprovider::Bytes bytes(8);
    // Unsigned, so the shifts below bring in zeros and a negative value keeps its bit pattern: -2
    // becomes FE, then seven FF.
    auto bits = static_cast<std::uint64_t>(value);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(bits & 0xFF);
        bits >>= 8;
    }
    return bytes;
}

std::int64_t toInt64(const fileprovider::Bytes& bytes) {
    std::uint64_t bits = 0;
    const std::size_t count = std::min<std::size_t>(bytes.size(), 8);
    // Each byte is widened before its shift, which the cap of 8 keeps at 56 or less; bytes 02 01
    // give 2 + 256 = 258.
    for (std::size_t i = 0; i < count; ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return static_cast<std::int64_t>(bits);
}

fileprovider::ItemVersion itemVersion(const Version& version) {
    return fileprovider::ItemVersion(versionBytes(version.content), versionBytes(version.metadata));
}

std::int64_t contentValue(const fileprovider::ItemVersion& version) { return toInt64(version.contentVersion()); }

std::int64_t metadataValue(const fileprovider::ItemVersion& version) { return toInt64(version.metadataVersion()); }

std::string debugDescription(const fileprovider::ItemVersion& version) {
    return "<NSFileProviderItemVersion c=" + foundation::base64EncodedString(version.contentVersion()) +
           " m=" + foundation::base64EncodedString(version.metadataVersion()) + ">";
}

std::string debugDescription(const std::optional<fileprovider::ItemVersion>& version) {
    // Dereferencing selects the overload above, so this does not call itself.
    return version ? debugDescription(*version) : "nil";
}

}  // namespace orvane
