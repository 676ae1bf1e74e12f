#pragma once
// Requests that read items: records, listings, volumes, the user's own
// folder, download addresses, thumbnails, search and the event feed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/Date.h"
#include "Common/Records/DownloadURL.h"
#include "Common/Records/LSItem.h"
#include "Common/Records/SearchResult.h"
#include "Common/Records/VQMEvent.h"
#include "Common/Records/VQMItem.h"
#include "Common/Records/VQMVolume.h"
#include "Common/WebService/Routes.h"

namespace orvane::WebService {

/// GET /api/v1/items/{id}: one item's record. "01" names the user's own folder.
struct VQMItemParameter {
  using ReturnType = VQMItem;
  VQMItemParameter(std::string identifier, QueryItems queryItems = {})
      : identifier(std::move(identifier)), extraQueryItems(std::move(queryItems)) {}
  const Route& route() const { return Routes::item; }
  std::string path() const { return fillRoute(route().pattern, {{"id", identifier}}); }
  QueryItems queryItems() const { return extraQueryItems; }
  std::string identifier;
  QueryItems extraQueryItems;
};

/// GET /api/v1/my_folder: the user's own folder ("01", own-folder marker 1).
struct MyFolderParameter {
  using ReturnType = VQMItem;
  const Route& route() const { return Routes::myFolder; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const { return {}; }
};

/// GET /api/v1/my_volumes: the volumes the user can reach.
struct MyVolumesParameter {
  using ReturnType = std::vector<VQMVolume>;
  const Route& route() const { return Routes::myVolumes; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const { return {}; }
};

/// GET /api/v1/items/{id}/children?offset=&limit=: one page of a folder.
struct LSParameter {
  using ReturnType = LSResult;
  LSParameter(std::string id, int64_t offset, int64_t limit) : id(std::move(id)), offset(offset), limit(limit) {}
  const Route& route() const { return Routes::listing; }
  std::string path() const { return fillRoute(route().pattern, {{"id", id}}); }
  QueryItems queryItems() const { return {{"offset", std::to_string(offset)}, {"limit", std::to_string(limit)}}; }
  std::string id;
  int64_t offset;
  int64_t limit;
};

/// GET /api/v1/items/{id}/download: a short-lived download address.
struct DownloadParameter {
  using ReturnType = DownloadURL;
  DownloadParameter(std::string identifier, QueryItems queryItems = {})
      : identifier(std::move(identifier)), extraQueryItems(std::move(queryItems)) {}
  const Route& route() const { return Routes::download; }
  std::string path() const { return fillRoute(route().pattern, {{"id", identifier}}); }
  QueryItems queryItems() const { return extraQueryItems; }
  std::string identifier;
  QueryItems extraQueryItems;
};

/// GET /api/v1/items/{id}/thumbnail?<query items>&generate=&square=: image
/// bytes. `generateIfMissing` lets the service render a thumbnail it does
/// not have yet; `cropToSquare` asks for a square crop.
struct FetchThumbnailParameter {
  using ReturnType = RawData;
  FetchThumbnailParameter(std::string identifier, QueryItems queryItems, bool generateIfMissing,
                          bool cropToSquare)
      : identifier(std::move(identifier)),
        extraQueryItems(std::move(queryItems)),
        generateIfMissing(generateIfMissing),
        cropToSquare(cropToSquare) {}
  const Route& route() const { return Routes::thumbnail; }
  std::string path() const { return fillRoute(route().pattern, {{"id", identifier}}); }
  QueryItems queryItems() const {
    auto items = extraQueryItems;
    items.push_back({"generate", generateIfMissing ? "true" : "false"});
    items.push_back({"square", cropToSquare ? "true" : "false"});
    return items;
  }
  std::string identifier;
  QueryItems extraQueryItems;
  bool generateIfMissing;
  bool cropToSquare;
};

/// GET /api/v1/search?keyword=&offset=: one page of hits; the service
/// chooses the page size.
struct VQMSearchFolderItemsParameter {
  using ReturnType = SearchResult;
  VQMSearchFolderItemsParameter(std::string keyword, int64_t offset) : keyword(std::move(keyword)), offset(offset) {}
  const Route& route() const { return Routes::search; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const { return {{"keyword", keyword}, {"offset", std::to_string(offset)}}; }
  std::string keyword;
  int64_t offset;
};

/// GET /api/v1/events[?since=]: at most 1000 events dated at or after
/// `since` (ISO 8601, milliseconds), oldest first; without a date, the
/// latest 1000.
struct VQMEventsParameter {
  using ReturnType = std::vector<VQMEvent>;
  explicit VQMEventsParameter(std::optional<Date> date) : date(date) {}
  const Route& route() const { return Routes::events; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const {
    if (!date) return {};
    return {{"since", ISO8601String(*date)}};
  }
  std::optional<Date> date;
};

}  // namespace orvane::WebService
