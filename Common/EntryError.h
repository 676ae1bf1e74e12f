#pragma once
// An item's volume role could not be found.
//
// Domain "orvane.EntryError", code 1.

#include "Platform/Foundation/Error.h"

namespace orvane {

class EntryError final : public foundation::LocalizedError {
 public:
  static constexpr std::string_view errorDomain = "orvane.EntryError";
  EntryError() : LocalizedError("The volume role of the item could not be found.") {}
  std::string domain() const override { return std::string(errorDomain); }
  int64_t code() const override { return 1; }
};

}  // namespace orvane
