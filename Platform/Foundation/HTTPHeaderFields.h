// An ordered list of HTTP header fields with case-insensitive names.
//
// Fields keep the order in which they were first set or received; lookups
// ignore the case of ASCII letters in names ("ETag", "Etag" and "etag" are
// one field).  Requests use it for the fields they send, responses for the
// fields they received (where a name may occur more than once).
//
// Names must be HTTP tokens and values must not contain CR, LF or NUL:
// `set()` and `add()` throw std::invalid_argument otherwise, so a value taken
// from outside cannot add a header line or end the header block.
//
// THREAD-SAFETY: a value type without internal locking; one instance may be
// read from many threads at once, but not written while read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace foundation {

class HTTPHeaderFields {
public:
    using Field = std::pair<std::string, std::string>;

    HTTPHeaderFields() = default;
    // Fields as a server sent them, kept as they are (names and values are
    // not checked: they are what was received, not what will be sent).
    static HTTPHeaderFields received(std::vector<Field> fields);

    // The value of `name`; the values of a repeated name are joined with
    // ", ".  None when absent.
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const;

    // Replaces every field named `name` with one field (at the position of the
    // first), or appends it.
    void set(std::string_view name, std::string_view value);
    // Appends one more field named `name`; a later value(name) joins them.
    void add(std::string_view name, std::string_view value);
    // Removes every field named `name`.
    void remove(std::string_view name);

    // The fields in order, with their names as first set or received.
    const std::vector<Field>& fields() const { return fields_; }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

    // Case-insensitive (ASCII) equality of two header names.
    static bool namesEqual(std::string_view a, std::string_view b);
    // An HTTP token (a valid header name or method): not empty, only the
    // characters RFC 9110 allows.
    static bool isToken(std::string_view text);

private:
    static void validate(std::string_view name, std::string_view value);

    std::vector<Field> fields_;
};

}  // namespace foundation
