/*
 * Keeps header fields in a plain vector and finds them by linear search, so order, spelling and
 * repeated names survive. Lookups, replacement and removal share one case-insensitive name
 * comparison. The two calls that write a single field validate it before touching the list,
 * whereas received() takes over a whole list unchecked.
 */
#include "Platform/Foundation/HTTPHeaderFields.h"

#include <algorithm>
#include <stdexcept>

namespace foundation {
namespace {

// Converts only A to Z, independent of the locale; other bytes must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// RFC 9110 token characters.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool HTTPHeaderFields::namesEqual(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

HTTPHeaderFields HTTPHeaderFields::received(std::vector<Field> fields) {
    HTTPHeaderFields result;
    result.fields_ = std::move(fields);
    return result;
}

bool HTTPHeaderFields::isToken(std::string_view text) {
    // all_of is true for an empty range, hence the separate test.
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

void HTTPHeaderFields::validate(std::string_view name, std::string_view value) {
    if (!isToken(name))
        throw std::invalid_argument("HTTP header name is not a token");
    // The explicit length 3 keeps the NUL in the search set; without it the view would end before
    // that character.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw std::invalid_argument("HTTP header value contains CR, LF or NUL");
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
    std::optional<std::string> result;
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (!namesEqual(fieldName, name)) continue;
        // Fields "A: 1" and "a: 2" give "1, 2". A field with an empty value still gives a result,
        // distinct from none.
        if (result)
            *result += ", " + fieldValue;
        else
            result = fieldValue;
    }
    return result;
}

bool HTTPHeaderFields::contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Field& field) { return namesEqual(field.first, name); });
}

void HTTPHeaderFields::set(std::string_view name, std::string_view value) {
    validate(name, value);
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& field) { return namesEqual(field.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::string(name), std::string(value));
        return;
    }
    first->second = std::string(value);
    // Starts after the first match, so the field just updated stays, with its original spelling
    // and position.
    fields_.erase(std::remove_if(std::next(first), fields_.end(),
                                 [&](const Field& field) { return namesEqual(field.first, name); }),
                  fields_.end());
}

void HTTPHeaderFields::add(std::string_view name, std::string_view value) {
    validate(name, value);
    fields_.emplace_back(std::string(name), std::string(value));
}

void HTTPHeaderFields::remove(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const Field& field) { return namesEqual(field.first, name); }),
                  fields_.end());
}

}  // namespace foundation
