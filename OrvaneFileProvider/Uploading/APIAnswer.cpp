/*
 * Turns the type held in an answer into readable text for log lines, falling back to the mangled
 * name.
 */
#include "OrvaneFileProvider/Uploading/APIAnswer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace orvane {

std::string answerTypeName(const std::any& answer) {
    const char* mangled = answer.type().name();
    int status = 0;
    // The demangler allocates its result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                         &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

}  // namespace orvane
