// Conversions between item versions and 64-bit values.
//
// A version value is stored as its 8 bytes, least significant first.  Reading
// takes at most the first 8 bytes into a zero-filled value, so shorter data
// gives a small value and longer data (the 32-byte metadata digest of an
// `OrvaneItem`) gives the value of its first 8 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Common/Records/Entry.h"
#include "Platform/FileProvider/Framework/ItemVersion.h"

namespace orvane {

fileprovider::Bytes versionBytes(std::int64_t value);
std::int64_t toInt64(const fileprovider::Bytes& bytes);

// Content version = the bytes of `version.content`, metadata version = the
// bytes of `version.metadata`.
fileprovider::ItemVersion itemVersion(const Version& version);
std::int64_t contentValue(const fileprovider::ItemVersion& version);
std::int64_t metadataValue(const fileprovider::ItemVersion& version);

// "<NSFileProviderItemVersion c=BASE64 m=BASE64>"; "nil" for no version.
std::string debugDescription(const fileprovider::ItemVersion& version);
std::string debugDescription(const std::optional<fileprovider::ItemVersion>& version);

}  // namespace orvane
