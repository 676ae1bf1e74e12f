// Reading keyed archives: the object graph that a keyed archiver writes into
// a property list ("$archiver", "$version", "$top", "$objects", objects
// referring to each other by UID).
//
//   auto root = foundation::KeyedUnarchiver::decodeRoot(bytes);
//   if (auto* dictionary = root.dictionary()) {
//     if (auto* account = dictionary->string("account")) ...
//   }
//
// The property list may be binary or XML (libplist reads both). Standard
// collection classes become values of their own kind: dictionaries (keys
// must be strings), arrays and sets, strings, dates (seconds since
// 2001-01-01 in the archive, seconds since 1970 here), data, and numbers and
// booleans as the property list stores them. Any other class becomes an
// `ArchivedObject`: its class name (the first of "$classes", else
// "$classname") and its coded fields, decoded the same way.
//
// The archive comes from another program and is read defensively: a file
// larger than `Limits::maxBytes`, a reference outside "$objects", a cycle,
// nesting deeper than `Limits::maxDepth` or more than
// `Limits::maxDecodedValues` values in all (shared references are counted
// each time they are reached, so a graph that doubles at every level is
// refused, not expanded) throws `KeyedArchiveError`. Nothing is trusted to be
// of the expected type: callers ask for a kind and get null for any other.
//
// THREAD-SAFETY: values are immutable once decoded; decoding has no shared
// state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Foundation/Error.h"

namespace foundation {

class KeyedArchiveError final : public LocalizedError {
public:
    explicit KeyedArchiveError(std::string message) : LocalizedError(std::move(message)) {}
    std::string domain() const override { return "foundation.KeyedArchiveError"; }
    std::int64_t code() const override { return 1; }
};

struct ArchivedValue;
using ArchivedArray = std::vector<ArchivedValue>;

struct ArchivedDictionary {
    std::map<std::string, ArchivedValue> entries;
    const ArchivedValue* find(const std::string& key) const;
    // The entry as a string / array / ..., or null when missing or of another kind.
    const std::string* string(const std::string& key) const;
    const ArchivedArray* array(const std::string& key) const;
};

struct ArchivedObject {
    std::string className;
    ArchivedDictionary fields;
};

struct ArchivedDate {
    double secondsSince1970 = 0;
    bool operator==(const ArchivedDate&) const = default;
};

struct ArchivedNull {
    bool operator==(const ArchivedNull&) const = default;
};

struct ArchivedValue {
    using Storage = std::variant<ArchivedNull, bool, std::int64_t, double, std::string, std::vector<std::uint8_t>,
                                 ArchivedDate, std::shared_ptr<const ArchivedArray>,
                                 std::shared_ptr<const ArchivedDictionary>, std::shared_ptr<const ArchivedObject>>;
    Storage storage;

    bool isNull() const { return std::holds_alternative<ArchivedNull>(storage); }
    const std::string* string() const { return std::get_if<std::string>(&storage); }
    const bool* boolean() const { return std::get_if<bool>(&storage); }
    std::optional<double> number() const;
    const ArchivedDate* date() const { return std::get_if<ArchivedDate>(&storage); }
    const std::vector<std::uint8_t>* data() const { return std::get_if<std::vector<std::uint8_t>>(&storage); }
    const ArchivedArray* array() const;
    const ArchivedDictionary* dictionary() const;
    const ArchivedObject* object() const;
};

class KeyedUnarchiver {
public:
    struct Limits {
        std::size_t maxBytes = 16u << 20;
        std::size_t maxDepth = 64;
        std::size_t maxDecodedValues = 100000;
    };

    // The archive's root object ("$top" / "root").
    static ArchivedValue decodeRoot(std::span<const std::uint8_t> propertyList, const Limits& limits);
    static ArchivedValue decodeRoot(std::span<const std::uint8_t> propertyList) {
        return decodeRoot(propertyList, Limits{});
    }
};

}  // namespace foundation
