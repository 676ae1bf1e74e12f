// Universally unique identifiers.
//
//   std::string name = foundation::UUID::random().uuidString() + ".part";
//   // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F.part"
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace foundation {

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    // A new random (version 4, variant 1) identifier from the operating
    // system's cryptographic random source.
    static UUID random();

    const Bytes& bytes() const { return bytes_; }

    // 36 characters: upper-case hexadecimal digits in groups of 8-4-4-4-12
    // separated by hyphens.
    std::string uuidString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes_;
};

}  // namespace foundation
