#pragma once
// One page of keyword search hits.
//
// JSON: {"totalCount", "items": [VQMItem]}.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <vector>

#include "Common/Records/VQMItem.h"

namespace orvane {

struct SearchResult {
  int64_t totalCount = 0;
  std::vector<VQMItem> items;
  bool operator==(const SearchResult&) const = default;
};

void to_json(nlohmann::json& j, const SearchResult& result);
void from_json(const nlohmann::json& j, SearchResult& result);

}  // namespace orvane
