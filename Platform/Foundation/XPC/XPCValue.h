// The typed values that XPC messages carry, and their mapping to C++ types.
//
// A message's arguments and a reply's values are each a list of `XPCValue`s.
// The C++ types a protocol may use for them are those with an `XPCCodable`
// specialisation: bool, std::int32_t, std::int64_t, double, std::string,
// `XPCData` (bytes), and std::optional of any of these (which may travel as
// `none`); a URL travels as std::optional<URL>.  Decoding is strict: a value of another type is refused, never
// converted, so a peer that sends an int64 where an int32 is expected breaks
// the connection instead of being misread.
//
// THREAD-SAFETY: plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "Platform/Foundation/URL.h"

namespace foundation {

using XPCData = std::vector<std::uint8_t>;

// The wire tags, in the order of XPCValue's alternatives.  Append only.
enum class XPCType : std::uint8_t {
    none = 0,
    boolean = 1,
    int32 = 2,
    int64 = 3,
    float64 = 4,
    string = 5,
    data = 6,
    url = 7,
};

using XPCValue =
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, XPCData, URL>;

inline XPCType xpcTypeOf(const XPCValue& value) { return static_cast<XPCType>(value.index()); }

// Encoding and strict decoding of one C++ type.
template <typename T, typename = void>
struct XPCCodable;

template <typename T>
struct XPCCodable<T, std::enable_if_t<std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
                                      std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                                      std::is_same_v<T, std::string> || std::is_same_v<T, XPCData>>> {
    static XPCValue encode(const T& value) { return XPCValue(std::in_place_type<T>, value); }
    static bool decode(XPCValue& value, T& out) {
        auto* held = std::get_if<T>(&value);
        if (!held) {
            return false;
        }
        out = std::move(*held);
        return true;
    }
};

template <typename T>
struct XPCCodable<std::optional<T>> {
    static XPCValue encode(const std::optional<T>& value) {
        return value ? XPCCodable<T>::encode(*value) : XPCValue();
    }
    static bool decode(XPCValue& value, std::optional<T>& out) {
        if (std::holds_alternative<std::monostate>(value)) {
            out.reset();
            return true;
        }
        T inner{};
        if (!XPCCodable<T>::decode(value, inner)) {
            return false;
        }
        out = std::move(inner);
        return true;
    }
};

// A URL has no empty value, so it is codable as an optional only.
template <>
struct XPCCodable<std::optional<URL>> {
    static XPCValue encode(const std::optional<URL>& value) { return value ? XPCValue(*value) : XPCValue(); }
    static bool decode(XPCValue& value, std::optional<URL>& out) {
        if (std::holds_alternative<std::monostate>(value)) {
            out.reset();
            return true;
        }
        auto* held = std::get_if<URL>(&value);
        if (!held) {
            return false;
        }
        out = std::move(*held);
        return true;
    }
};

}  // namespace foundation
