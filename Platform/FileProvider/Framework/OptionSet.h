// A set of flags over an enumeration whose values are single bits.
//
// The platform's flag types (item fields, capabilities, file-system flags,
// operation options) are all such sets; this template gives them the set
// operations and keeps unknown bits as they came.
#pragma once

#include <cstdint>
#include <type_traits>

namespace fileprovider {

template <typename Flag>
class OptionSet {
    static_assert(std::is_enum_v<Flag>);

public:
    using RawValue = std::uint64_t;

    constexpr OptionSet() = default;
    constexpr OptionSet(Flag flag) : raw_(static_cast<RawValue>(flag)) {}  // NOLINT: implicit by design
    constexpr OptionSet(std::initializer_list<Flag> flags) {
        for (Flag flag : flags) raw_ |= static_cast<RawValue>(flag);
    }
    static constexpr OptionSet fromRawValue(RawValue raw) {
        OptionSet set;
        set.raw_ = raw;
        return set;
    }

    constexpr RawValue rawValue() const { return raw_; }
    constexpr bool isEmpty() const { return raw_ == 0; }
    constexpr bool contains(Flag flag) const {
        return (raw_ & static_cast<RawValue>(flag)) == static_cast<RawValue>(flag);
    }
    constexpr void insert(Flag flag) { raw_ |= static_cast<RawValue>(flag); }
    constexpr void remove(Flag flag) { raw_ &= ~static_cast<RawValue>(flag); }
    constexpr OptionSet removing(Flag flag) const {
        OptionSet copy = *this;
        copy.remove(flag);
        return copy;
    }

    friend constexpr OptionSet operator|(OptionSet a, OptionSet b) { return fromRawValue(a.raw_ | b.raw_); }
    friend constexpr OptionSet operator&(OptionSet a, OptionSet b) { return fromRawValue(a.raw_ & b.raw_); }
    friend constexpr bool operator==(OptionSet, OptionSet) = default;

private:
    RawValue raw_ = 0;
};

}  // namespace fileprovider
