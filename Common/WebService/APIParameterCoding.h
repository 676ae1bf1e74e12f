#pragma once
// Template parts of APIParameter.h: body encoding and answer decoding.

#include <nlohmann/json.hpp>

#include "Common/CommonError.h"

namespace orvane {

/// Decodes an answer body as `R`. An empty body reads as JSON null, so that
/// records that accept anything (EmptyResponse) decode from it. Throws
/// nlohmann::json::exception on malformed JSON or a record mismatch.
template <typename R>
R decodeAnswer(const std::string& body) {
  if constexpr (std::is_same_v<R, RawData>) {
    return RawData{body};
  } else {
    nlohmann::json j = body.empty() ? nlohmann::json() : nlohmann::json::parse(body);
    return j.get<R>();
  }
}

template <typename T>
Body encodeBody(const T& record) {
  try {
    nlohmann::json j = record;
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    // The library's message may quote bytes of the text (a password): not passed on.
    throw CommonError(CommonError::Kind::encodingFailed, "the text is not valid UTF-8");
  }
}

template <typename R>
std::any AnyAPIParameter::decodeAs(const std::string& body) {
  return std::any(decodeAnswer<R>(body));
}

}  // namespace orvane
