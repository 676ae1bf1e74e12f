#include "OrvaneFileProvider/Enumerator/ItemEnumerator.h"

namespace orvane {
namespace {

foundation::Error notSupported() {
    return foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError);
}

}  // namespace

ItemEnumerator::ItemEnumerator(const fileprovider::ItemIdentifier& enumeratedItemIdentifier,
                               std::shared_ptr<fileprovider::Manager> manager,
                               std::shared_ptr<WebConnection> connection, VQMUser user,
                               std::weak_ptr<SyncAnchorHolder> anchorHolder)
    : logger_("ItemEnumerator"),
      enumeratedItemIdentifier_(enumeratedItemIdentifier),
      connection_(std::move(connection)),
      manager_(std::move(manager)),
      user_(std::move(user)),
      anchorHolder_(std::move(anchorHolder)) {
    logger_.info("Called");
}

void ItemEnumerator::invalidate() {
    logger_.info("identifier: " + enumeratedItemIdentifier_.systemIdentifier().rawValue());
}

void ItemEnumerator::enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer,
                                    fileprovider::Page) {
    observer->finishEnumeratingWithError(notSupported());
}

}  // namespace orvane
