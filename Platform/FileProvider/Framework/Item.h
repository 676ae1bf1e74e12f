// An item as the file-provider system sees it.
//
// The three required members name the item and place it in its folder; all
// others are optional: an item that answers `std::nullopt` leaves the system
// to its default for that property (a template item handed to a create call,
// for example, may not know its type).  Decorations are the badges and
// labels the system shows on an item, named by identifiers the extension
// declares.
//
// THREAD-SAFETY: the system reads items from several threads at once;
// implementations must allow concurrent reads (immutable items do).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/FileProvider/Framework/ContentType.h"
#include "Platform/FileProvider/Framework/FileSystemFlags.h"
#include "Platform/FileProvider/Framework/ItemCapabilities.h"
#include "Platform/FileProvider/Framework/ItemIdentifier.h"
#include "Platform/FileProvider/Framework/ItemVersion.h"

namespace fileprovider {

using Date = std::chrono::system_clock::time_point;
using ItemDecoration = std::string;
using ItemUserInfoValue = std::variant<std::string, std::int64_t, double, bool>;
using ItemUserInfo = std::map<std::string, ItemUserInfoValue>;
using ExtendedAttributes = std::map<std::string, Bytes>;

struct TypeAndCreator {
    std::uint32_t type = 0;
    std::uint32_t creator = 0;
    friend bool operator==(const TypeAndCreator&, const TypeAndCreator&) = default;
};

class Item {
public:
    virtual ~Item() = default;

    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;

    virtual std::optional<ItemVersion> itemVersion() const { return std::nullopt; }
    virtual std::optional<ContentType> contentType() const { return std::nullopt; }
    virtual std::optional<TypeAndCreator> typeAndCreator() const { return std::nullopt; }
    virtual std::optional<ItemCapabilities> capabilities() const { return std::nullopt; }
    virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
    virtual std::optional<std::int64_t> childItemCount() const { return std::nullopt; }
    virtual std::optional<Date> creationDate() const { return std::nullopt; }
    virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<Date> lastUsedDate() const { return std::nullopt; }
    virtual std::optional<Bytes> tagData() const { return std::nullopt; }
    virtual std::optional<ExtendedAttributes> extendedAttributes() const { return std::nullopt; }
    virtual std::optional<FileSystemFlags> fileSystemFlags() const { return std::nullopt; }
    virtual std::optional<ItemUserInfo> userInfo() const { return std::nullopt; }
    virtual std::optional<std::string> symlinkTargetPath() const { return std::nullopt; }
    virtual std::optional<std::vector<ItemDecoration>> decorations() const { return std::nullopt; }
};

}  // namespace fileprovider
