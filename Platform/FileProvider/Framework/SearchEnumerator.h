// Search: the system asks the extension for an enumerator per query and the
// enumerator answers page by page with search results.
//
// A search result is a lighter item: enough to show a hit in the system's
// search interface.  The page and finishing rules are those of
// `EnumerationObserver`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/Framework/Item.h"
#include "Platform/FileProvider/Framework/Page.h"
#include "Platform/Foundation/Error.h"

namespace fileprovider {

class SearchRequest {
public:
    explicit SearchRequest(std::string query) : query_(std::move(query)) {}
    // The text the user typed.
    const std::string& query() const { return query_; }

private:
    std::string query_;
};

class SearchResult {
public:
    virtual ~SearchResult() = default;

    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual std::string filename() const = 0;
    virtual std::optional<Date> creationDate() const { return std::nullopt; }
    virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<Date> lastUsedDate() const { return std::nullopt; }
    virtual std::optional<ContentType> contentType() const { return std::nullopt; }
    virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
};

class SearchEnumerationObserver {
public:
    virtual ~SearchEnumerationObserver() = default;

    virtual void didEnumerateSearchResults(std::vector<std::shared_ptr<const SearchResult>> results) = 0;
    virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(foundation::Error error) = 0;
};

class SearchEnumerator {
public:
    virtual ~SearchEnumerator() = default;

    virtual void invalidate() = 0;
    // `page` is none for the first page of a search.
    virtual void enumerateSearchResults(std::shared_ptr<SearchEnumerationObserver> observer,
                                        std::optional<Page> page) = 0;
};

}  // namespace fileprovider
