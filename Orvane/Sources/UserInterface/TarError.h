#pragma once
// The archive status codes that the archive window explains, with the texts
// of their alert: `message()` is the alert's message, `recoverySuggestion()`
// its informative text.  `TarError::make(raw)` gives the case of a raw
// value and none for every other value (0, 12 to 15, 240, ...).  The
// localized description is the generic sentence of an error of domain
// "Orvane.TarError" and the code; the texts are reached only through the two
// members.
//
// THREAD-SAFETY: immutable.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Foundation/Error.h"

namespace orvane {

class TarError final : public foundation::LocalizedError {
 public:
  enum class Code : int32_t {
    tarFileOpenFailed = 1,
    outputFileOpenFailed = 2,
    allocateFailed = 3,
    tarUnexpectedEOF = 4,
    unknownHeaderType = 5,
    paxHeaderMissing = 6,
    paxHeaderMalformed = 7,
    badTarStructure = 8,
    createFolderFailed = 9,
    pathTooLong = 10,
    existsSameFolder = 11,
    errorStartTarExtractionFailed = 16,
  };

  static std::optional<TarError> make(int32_t rawValue);

  Code kind() const { return code_; }
  int32_t rawValue() const { return static_cast<int32_t>(code_); }
  std::string message() const;
  std::optional<std::string> recoverySuggestion() const override;

  std::string domain() const override { return "Orvane.TarError"; }
  int64_t code() const override { return rawValue(); }

  friend bool operator==(const TarError& a, const TarError& b) { return a.code_ == b.code_; }

 private:
  explicit TarError(Code code);
  Code code_;
};

}  // namespace orvane

template <>
struct std::hash<orvane::TarError> {
  std::size_t operator()(const orvane::TarError& error) const noexcept {
    return std::hash<int32_t>()(error.rawValue());
  }
};
