/*
 * Converts a double on the stack; 64 bytes exceed the roughly 24 characters it needs.
 */
#include "Platform/Foundation/NumberFormatting.h"

#include <charconv>

namespace foundation {

std::string shortestDecimalString(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace foundation
