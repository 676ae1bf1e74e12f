#include "Tools/ServiceEmulator/Sources/IsoDate.h"

#include "Common/Date.h"
#include "Platform/Foundation/Date.h"

#include <chrono>
#include <cmath>

namespace orvane::emulator {

std::optional<std::int64_t> parseIsoDate(std::string_view text) {
    // Lower-case "t" and "z" and a decimal comma are ISO 8601 too.
    std::string normalized(text);
    if (normalized.size() > 10 && normalized[10] == 't') normalized[10] = 'T';
    if (normalized.size() > 19 && normalized[19] == ',') normalized[19] = '.';
    if (!normalized.empty() && normalized.back() == 'z') normalized.back() = 'Z';
    std::optional<foundation::Date> date = foundation::Date::fromISO8601String(normalized);
    if (!date) return std::nullopt;
    // Rounded to the microsecond first: ".123" is a hair off in a double,
    // and must not be cut to 122 ms.
    auto micros = std::llround(date->timeIntervalSince1970() * 1e6);
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

std::string formatIsoDate(std::int64_t ms) {
    return orvane::ISO8601String(orvane::Date(std::chrono::milliseconds(ms)));
}

std::int64_t nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace orvane::emulator
