#include "OrvaneFileProvider/OrvaneItem.h"

#include <array>
#include <chrono>
#include <cmath>

#include "Common/Bundle.h"
#include "OrvaneFileProvider/ItemVersionCoding.h"
#include "Platform/Foundation/Digest.h"
#include "Platform/Foundation/Unicode.h"

namespace orvane {
namespace {

std::int64_t millisecondsSince1970(const std::optional<Date>& date) {
    if (!date) return 0;
    const double seconds = std::chrono::duration<double>(date->time_since_epoch()).count();
    // llround rounds halves away from zero.  A system-clock time point always
    // fits: its range in nanoseconds is far inside int64 milliseconds.
    return static_cast<std::int64_t>(std::llround(seconds * 1000.0));
}

std::string nfcOrUnchanged(const std::string& name) {
    try {
        return foundation::normalizedNFC(name);
    } catch (const foundation::UnicodeError&) {
        // Not UTF-8: hash the bytes as they are rather than fail the item.
        return name;
    }
}

}  // namespace

OrvaneItem::OrvaneItem(const Entry& entry)
    : entry_(entry.clone()),
      volumeRole_(entry_->volumeRole()),
      itemIdentifier_(entry_->identifier()),
      parentItemIdentifier_(entry_->parentIdentifier()),
      itemVersion_(makeItemVersion(*entry_)) {}

std::shared_ptr<const OrvaneItem> OrvaneItem::rootItem() { return std::make_shared<OrvaneItem>(RootEntry()); }

fileprovider::ItemVersion OrvaneItem::makeItemVersion(const Entry& entry) {
    fileprovider::Bytes content = versionBytes(millisecondsSince1970(entry.modificationDate()));
    foundation::SHA256 hash;
    const std::uint8_t separator[1] = {0};
    hash.update(content);
    hash.update(separator);
    hash.update(nfcOrUnchanged(entry.filename()));
    hash.update(separator);
    hash.update(entry.parentIdentifier());
    const auto digest = hash.finalize();
    return fileprovider::ItemVersion(std::move(content), fileprovider::Bytes(digest.begin(), digest.end()));
}

std::optional<fileprovider::ContentType> OrvaneItem::contentType() const {
    return entry_->isFolder() ? fileprovider::ContentType::folder() : fileprovider::ContentType::item();
}

std::optional<fileprovider::ItemCapabilities> OrvaneItem::capabilities() const {
    return fileprovider::ItemCapabilities::fromRawValue(entry_->capabilities());
}

std::optional<std::vector<fileprovider::ItemDecoration>> OrvaneItem::decorations() const {
    return decorationsFor(*entry_);
}

std::optional<fileprovider::ItemUserInfo> OrvaneItem::userInfo() const {
    return fileprovider::ItemUserInfo{{"linkable", false}};
}

std::optional<fileprovider::FileSystemFlags> OrvaneItem::fileSystemFlags() const {
    using fileprovider::FileSystemFlag;
    return fileprovider::FileSystemFlags{FileSystemFlag::userExecutable, FileSystemFlag::userReadable,
                                         FileSystemFlag::userWritable};
}

const std::string& decorationPrefix() {
    // The extension names itself before it builds any item (Extension's
    // constructor), so the first use sees the extension's identifier.
    static const std::string prefix = Bundle::identifier();
    return prefix;
}

std::vector<fileprovider::ItemDecoration> decorationsFor(const Entry& entry) {
    if (entry.kind() != EntryKind::projectFolder) return {};
    // Indexed by VolumeRole's cases in order; the first case and no role
    // share the plain project decoration.
    static const std::string projectFolder = decorationPrefix() + ".projectFolder";
    static const std::array<std::string, 7> byRole = {
        decorationPrefix() + ".project",
        decorationPrefix() + ".projectWithOwner",
        decorationPrefix() + ".projectWithManager",
        decorationPrefix() + ".projectWithEditor",
        decorationPrefix() + ".projectWithViewer",
        decorationPrefix() + ".projectWithPreviewer",
        decorationPrefix() + ".projectWithUploader",
    };
    const auto role = entry.volumeRole();
    const std::size_t index = role ? static_cast<std::size_t>(*role) : 0;
    return {projectFolder, index < byRole.size() ? byRole[index] : byRole[0]};
}

}  // namespace orvane
