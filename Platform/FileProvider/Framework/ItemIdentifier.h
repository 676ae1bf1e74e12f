// The name of an item as the file-provider system and an extension exchange it.
//
// An identifier is an opaque string chosen by the extension, except for three
// containers the system names itself: the root of the domain, its trash and
// the working set (the items the system wants to hear about without listing
// folders).  The extension never sees these as its own identifiers unless it
// translates them.
//
// Identifiers compare, order and hash by their raw string alone.
//
// THREAD-SAFETY: an immutable value; copies may be used from any thread.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace fileprovider {

class ItemIdentifier {
public:
    explicit ItemIdentifier(std::string rawValue) : rawValue_(std::move(rawValue)) {}

    // The system's container identifiers.
    static const ItemIdentifier& rootContainer();
    static const ItemIdentifier& trashContainer();
    static const ItemIdentifier& workingSet();

    const std::string& rawValue() const { return rawValue_; }

    friend bool operator==(const ItemIdentifier&, const ItemIdentifier&) = default;
    friend auto operator<=>(const ItemIdentifier&, const ItemIdentifier&) = default;

private:
    std::string rawValue_;
};

// Raw strings of the three containers.
inline constexpr std::string_view kRootContainerRawValue = "NSFileProviderRootContainerItemIdentifier";
inline constexpr std::string_view kTrashContainerRawValue = "NSFileProviderTrashContainerItemIdentifier";
inline constexpr std::string_view kWorkingSetRawValue = "NSFileProviderWorkingSetContainerItemIdentifier";

inline std::ostream& operator<<(std::ostream& out, const ItemIdentifier& identifier) {
    return out << identifier.rawValue();
}

}  // namespace fileprovider

template <>
struct std::hash<fileprovider::ItemIdentifier> {
    std::size_t operator()(const fileprovider::ItemIdentifier& identifier) const noexcept {
        return std::hash<std::string>{}(identifier.rawValue());
    }
};
