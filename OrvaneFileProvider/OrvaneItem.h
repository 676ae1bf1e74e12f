// The only form in which the extension hands items to the system: one entry
// of `Common`, answered property by property.
//
// Identifiers are the entry's strings unchanged (root-level entries already
// name the system's root container as their parent).  The version is
// computed once, at construction:
//   content version  = the modification time in milliseconds (rounded half
//                      away from zero; 0 without a date) as 8 bytes, least
//                      significant first;
//   metadata version = SHA-256 of content version, 0x00, the NFC form of the
//                      file name in UTF-8, 0x00, the parent identifier.
// So a new date changes both, a rename or move only the metadata version.
//
// Volumes (project folders) carry two decorations: "<prefix>.projectFolder"
// and one naming the caller's role ("<prefix>.projectWith<Role>", or
// "<prefix>.project" without a known role), the prefix being the
// extension's bundle identifier.
//
// THREAD-SAFETY: immutable; read from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Records/Entry.h"
#include "Platform/FileProvider/Framework/Item.h"

namespace orvane {

class OrvaneItem final : public fileprovider::Item {
public:
    // The entry is copied: later changes to the caller's entry do not reach
    // the item.
    explicit OrvaneItem(const Entry& entry);

    static fileprovider::ItemVersion makeItemVersion(const Entry& entry);
    // The root container's item, over a new `RootEntry`.
    static std::shared_ptr<const OrvaneItem> rootItem();

    const Entry& entry() const { return *entry_; }
    const std::optional<VolumeRole>& volumeRole() const { return volumeRole_; }

    fileprovider::ItemIdentifier itemIdentifier() const override { return itemIdentifier_; }
    fileprovider::ItemIdentifier parentItemIdentifier() const override { return parentItemIdentifier_; }
    std::optional<fileprovider::ItemVersion> itemVersion() const override { return itemVersion_; }
    std::string filename() const override { return entry_->filename(); }
    std::optional<fileprovider::ContentType> contentType() const override;
    std::optional<fileprovider::TypeAndCreator> typeAndCreator() const override {
        return fileprovider::TypeAndCreator{};
    }
    std::optional<fileprovider::ItemCapabilities> capabilities() const override;
    std::optional<std::int64_t> documentSize() const override { return entry_->size(); }
    std::optional<fileprovider::Date> creationDate() const override { return entry_->modificationDate(); }
    std::optional<fileprovider::Date> contentModificationDate() const override {
        return entry_->modificationDate();
    }
    std::optional<fileprovider::ExtendedAttributes> extendedAttributes() const override {
        return fileprovider::ExtendedAttributes{};
    }
    std::optional<std::vector<fileprovider::ItemDecoration>> decorations() const override;
    std::optional<fileprovider::ItemUserInfo> userInfo() const override;
    std::optional<fileprovider::FileSystemFlags> fileSystemFlags() const override;

private:
    std::shared_ptr<const Entry> entry_;
    std::optional<VolumeRole> volumeRole_;
    fileprovider::ItemIdentifier itemIdentifier_;
    fileprovider::ItemIdentifier parentItemIdentifier_;
    fileprovider::ItemVersion itemVersion_;
};

// The decoration prefix and the eight decoration identifiers, built once.
const std::string& decorationPrefix();
std::vector<fileprovider::ItemDecoration> decorationsFor(const Entry& entry);

}  // namespace orvane
