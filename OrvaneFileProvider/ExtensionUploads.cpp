// The uploads of item creation and modification: a new file goes to its
// folder, new contents to the file itself, each as one multipart upload.
// The item handed back carries the parent the system gave and the role of
// the volume that holds it.
#include "OrvaneFileProvider/Extension.h"
#include "OrvaneFileProvider/OrvaneItem.h"
#include "OrvaneFileProvider/Uploading/CreatingMultiPartUploadParameter.h"
#include "OrvaneFileProvider/Uploading/ModifyingMultiPartUploadParameter.h"

namespace orvane {
namespace {

fileprovider::ItemPointer itemOf(const VQMItem& record, const std::string& parent, VolumeRole role) {
    const auto entry = record.entry();
    entry->setParentIdentifier(parent);
    entry->setVolumeRole(role);
    return std::make_shared<OrvaneItem>(*entry);
}

}  // namespace

fileprovider::ItemPointer Extension::uploadNewFile(const std::filesystem::path& contents, const std::string& parent,
                                                   const std::string& name, std::optional<fileprovider::Date> mtime,
                                                   const std::shared_ptr<foundation::Progress>& progress) {
    try {
        const VolumeRole role = volumeRole(parent);
        const VQMItem record =
            uploadFile(contents, parent, name, mtime,
                       CreatingMultiPartUploadParameter(AppLog("Extension.CreatingMultiPartUploadParameter")),
                       progress);
        return itemOf(record, parent, role);
    } catch (...) {
        logger_.error(foundation::toError(std::current_exception()).localizedDescription());
        throw;
    }
}

fileprovider::ItemPointer Extension::uploadNewContents(const fileprovider::Item& item,
                                                       const std::filesystem::path& contents,
                                                       const std::string& name,
                                                       const std::shared_ptr<foundation::Progress>& progress) {
    const std::string parent = item.parentItemIdentifier().rawValue();
    try {
        // No rights check: the service refuses what the role does not allow.
        const VolumeRole role = volumeRole(parent);
        const VQMItem record =
            uploadFile(contents, item.itemIdentifier().rawValue(), name, item.contentModificationDate(),
                       ModifyingMultiPartUploadParameter(AppLog("Extension.ModifyingMultiPartUploadParameter")),
                       progress);
        return itemOf(record, parent, role);
    } catch (...) {
        logger_.error(foundation::toError(std::current_exception()).localizedDescription());
        throw;
    }
}

}  // namespace orvane
