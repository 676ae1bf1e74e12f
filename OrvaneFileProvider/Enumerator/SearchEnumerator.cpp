/*
 * Runs a keyword search one page at a time. Each call turns its page into an offset, starts a task
 * that asks the service for the hits from there, wraps them as results and passes them to the
 * observer. The observer then gets either the token for the next page or none at the end; a failed
 * request gives it only the error. No position is kept between calls, since the token carries it.
 */
#include "OrvaneFileProvider/Enumerator/SearchEnumerator.h"

#include "Common/WebService/ItemParameters.h"
#include "OrvaneFileProvider/Enumerator/PageToken.h"
#include "Platform/Foundation/Task.h"

namespace orvane {

OrvaneSearchResult::OrvaneSearchResult(const VQMItem& record)
    : itemIdentifier_(record.identifier),
      filename_(record.name),
      creationDate_(record.modificationDate),
      contentModificationDate_(record.modificationDate),
      lastUsedDate_(record.modificationDate),
      contentType_(fileprovider::ContentType::data()),
      documentSize_(record.size) {}

SearchEnumerator::SearchEnumerator(std::shared_ptr<WebConnection> connection, std::string query)
    : logger_("SearchEnumerator"), connection_(std::move(connection)), query_(std::move(query)) {}

void SearchEnumerator::invalidate() { logger_.debug("query: " + query_); }

void SearchEnumerator::enumerateSearchResults(std::shared_ptr<fileprovider::SearchEnumerationObserver> observer,
                                              std::optional<fileprovider::Page> page) {
    // No page at all means the start, just as an initial page does.
    const std::int64_t offset = page ? pageOffset(*page) : 0;
    // The task holds what it needs: the enumerator may be gone before it ends.
    foundation::Task([logger = logger_, connection = connection_, query = query_, observer = std::move(observer),
                      offset] {
        const std::string asked = "query: " + query + " offset: " + std::to_string(offset);
        SearchResult answer;
        try {
            answer = connection->makeAPICall(WebService::VQMSearchFolderItemsParameter(query, offset), std::nullopt,
                                             true);
        } catch (...) {
            const auto error = foundation::toError(std::current_exception());
            logger.error(asked + " failed: " + error.localizedDescription());
            observer->finishEnumeratingWithError(error);
            return;
        }
        std::vector<std::shared_ptr<const fileprovider::SearchResult>> results;
        results.reserve(answer.items.size());
        for (const auto& hit : answer.items) results.push_back(std::make_shared<OrvaneSearchResult>(hit));
        const auto hits = static_cast<std::int64_t>(answer.items.size());
        observer->didEnumerateSearchResults(std::move(results));
        // Advances by the hits received, not by a fixed page size, because the service decides how
        // many it returns.
        const std::int64_t next = offset + hits;
        const std::string summary =
            asked + " returned: " + std::to_string(hits) + " totalCount: " + std::to_string(answer.totalCount);
        // With 20 hits at offset 40 and a totalCount of 100, the next page starts at 60; 20 hits
        // at offset 80 reach 100 and end the search. An empty answer ends it too, as next would
        // equal offset and the same page would be asked for again and again.
        if (hits == 0 || next >= answer.totalCount) {
            logger.debug(summary + " -> done");
            observer->finishEnumeratingUpToPage(std::nullopt);
        } else {
            logger.debug(summary + " -> next page " + std::to_string(next));
            observer->finishEnumeratingUpToPage(pageForOffset(next));
        }
    });
}

}  // namespace orvane
