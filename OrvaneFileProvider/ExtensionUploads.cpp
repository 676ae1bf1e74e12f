// The uploads of item creation and modification.
#include "OrvaneFileProvider/Extension.h"
#include "Platform/Foundation/Error.h"

namespace orvane {
namespace {

// Uploads are not built yet: the system is told the operation is not
// supported.
foundation::Error uploadsNotSupported() {
    return foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError);
}

}  // namespace

fileprovider::ItemPointer Extension::uploadNewFile(const std::filesystem::path&, const std::string&,
                                                   const std::string&, std::optional<fileprovider::Date>,
                                                   const std::shared_ptr<foundation::Progress>&) {
    throw uploadsNotSupported();
}

fileprovider::ItemPointer Extension::uploadNewContents(const fileprovider::Item&, const std::filesystem::path&,
                                                       const std::string&,
                                                       const std::shared_ptr<foundation::Progress>&) {
    throw uploadsNotSupported();
}

}  // namespace orvane
