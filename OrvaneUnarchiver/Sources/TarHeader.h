#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

// Longest path the engine handles, its terminating NUL included.
inline constexpr std::size_t tarPathCapacity = 4096;

// The parsed form of one 512-byte header block.
struct TarHeader {
    // The entry's path relative to the destination folder, NUL-terminated.
    char name[tarPathCapacity];
    // The length of the entry's data in bytes.
    std::uint64_t size;
    // Modification time, seconds since 1970.
    std::uint32_t mtime;
    // The type flag byte as it stands.
    char typeflag;
};

}  // namespace orvane
