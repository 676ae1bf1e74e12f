// Keyword search over the service: the enumerator the extension hands the
// system for one search request, and the results it reports.
//
// `SearchEnumerator` asks the service page by page (the service chooses the
// page size); the page token is the 8-byte offset into the list of hits of
// the folder listing (PageToken.h).  Each hit is reported as an
// `OrvaneSearchResult`: the record's identifier unchanged (no translation of
// "0" or "X"), its name, its modification date as all three dates, the
// generic data type for every hit (folders too) and its size when it has one.
// A failed request is handed to the observer as it came: the file provider
// error mapping does not apply to search.
//
// THREAD-SAFETY: both are immutable after construction; each
// `enumerateSearchResults` call runs on a task of its own and calls its
// observer from there.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Common/AppLog.h"
#include "Common/Records/VQMItem.h"
#include "Common/WebConnection.h"
#include "Platform/FileProvider/Framework/SearchEnumerator.h"

namespace orvane {

class OrvaneSearchResult final : public fileprovider::SearchResult {
public:
    explicit OrvaneSearchResult(const VQMItem& record);

    fileprovider::ItemIdentifier itemIdentifier() const override { return itemIdentifier_; }
    std::string filename() const override { return filename_; }
    std::optional<fileprovider::Date> creationDate() const override { return creationDate_; }
    std::optional<fileprovider::Date> contentModificationDate() const override { return contentModificationDate_; }
    std::optional<fileprovider::Date> lastUsedDate() const override { return lastUsedDate_; }
    std::optional<fileprovider::ContentType> contentType() const override { return contentType_; }
    std::optional<std::int64_t> documentSize() const override { return documentSize_; }

private:
    const fileprovider::ItemIdentifier itemIdentifier_;
    const std::string filename_;
    const std::optional<fileprovider::Date> creationDate_;
    const std::optional<fileprovider::Date> contentModificationDate_;
    const std::optional<fileprovider::Date> lastUsedDate_;
    const fileprovider::ContentType contentType_;
    const std::optional<std::int64_t> documentSize_;
};

class SearchEnumerator final : public fileprovider::SearchEnumerator {
public:
    SearchEnumerator(std::shared_ptr<WebConnection> connection, std::string query);

    const std::string& query() const { return query_; }

    // Only logs: a search under way ends on its own and still answers.
    void invalidate() override;
    // Returns at once; the page is asked for on a task.
    void enumerateSearchResults(std::shared_ptr<fileprovider::SearchEnumerationObserver> observer,
                                std::optional<fileprovider::Page> page) override;

private:
    const AppLog logger_;
    const std::shared_ptr<WebConnection> connection_;
    const std::string query_;
};

}  // namespace orvane
