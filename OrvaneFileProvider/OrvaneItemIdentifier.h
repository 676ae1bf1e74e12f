// The extension's own name for an item of the service.
//
// The service knows neither the system's root nor its trash container; the
// extension names them "0" and "X" where an identifier comes in from the
// system (item lookup, enumerators), and "01" names the signed-in user's own
// folder.  Every other value is the service's identifier unchanged.
//
// Two identifiers are equal, and hash the same, exactly when their `id`
// strings are equal.  The same source is built into the host application.
//
// THREAD-SAFETY: an immutable value.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Platform/FileProvider/Framework/ItemIdentifier.h"

namespace orvane {

class OrvaneItemIdentifier {
public:
    static const OrvaneItemIdentifier root;      // "0"
    static const OrvaneItemIdentifier trash;     // "X"
    static const OrvaneItemIdentifier myFolder;  // "01"

    // The string itself; no string gives the root.
    explicit OrvaneItemIdentifier(const std::optional<std::string>& id) : id_(id.value_or("0")) {}
    // A literal: `OrvaneItemIdentifier("01")` is `myFolder`.
    explicit OrvaneItemIdentifier(const char* id) : id_(id) {}
    // From the system: its root and trash containers become "0" and "X";
    // any other identifier (the working set included) keeps its raw string.
    explicit OrvaneItemIdentifier(const fileprovider::ItemIdentifier& identifier);

    const std::string& id() const { return id_; }

    // Back to the system: "0" and "X" become its root and trash containers,
    // any other value ("01" included) an identifier of that raw string.
    fileprovider::ItemIdentifier systemIdentifier() const;

    friend bool operator==(const OrvaneItemIdentifier&, const OrvaneItemIdentifier&) = default;

private:
    std::string id_;
};

}  // namespace orvane

template <>
struct std::hash<orvane::OrvaneItemIdentifier> {
    std::size_t operator()(const orvane::OrvaneItemIdentifier& identifier) const noexcept {
        return std::hash<std::string>{}(identifier.id());
    }
};
