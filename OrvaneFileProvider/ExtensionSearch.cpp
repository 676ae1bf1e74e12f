// Keyword search: the system asks for an enumerator per search request.
#include "OrvaneFileProvider/Enumerator/SearchEnumerator.h"
#include "OrvaneFileProvider/Extension.h"

namespace orvane {

std::shared_ptr<fileprovider::SearchEnumerator> Extension::searchEnumerator(
    const fileprovider::SearchRequest& request) {
    logger_.debug("🔍 Search request query: " + request.query());
    // Without a connection there is nothing to search with.
    if (refusal_) throw *refusal_;
    return std::make_shared<SearchEnumerator>(connection_, request.query());
}

}  // namespace orvane
