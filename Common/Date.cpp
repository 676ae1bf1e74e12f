/*
 * Converts time points to and from ISO 8601 text and seconds held in a double, and writes a
 * display text in local time. The UTC forms use their own integer calendar arithmetic, in which
 * `daysFromCivil` and `civilFromDays` are inverses, so they depend on no time zone setting. Times
 * before 1970 are negative, so divisions round down rather than toward zero.
 */
#include "Common/Date.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace orvane {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969, era
  // 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives day 0.
  y -= m <= 2;
  // C++ division truncates toward zero, hence the shift for negative years: -1 gives era -1 and
  // yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * n + 2) / 5 is the number of days before month n counted from March: 0, 31, 61, 92 and
  // so on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The era's last day, 146096, gives (146096 -
  // 100 + 4 - 1) / 365 = 399; without the last term it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// Needs exactly `count` ASCII digits; on failure `pos` and `out` stay as they were.
bool readDigits(std::string_view text, size_t& pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string ISO8601String(Date date) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(date).time_since_epoch().count();
  // Rounds down so that `rest` is not negative: -1 ms gives day -1 and rest 86399999, written as
  // 1969-12-31T23:59:59.999Z.
  int64_t days = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
  int64_t rest = ms - days * 86400000;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  const int hh = static_cast<int>(rest / 3600000);
  const int mi = static_cast<int>(rest / 60000 % 60);
  const int ss = static_cast<int>(rest / 1000 % 60);
  const int mss = static_cast<int>(rest % 1000);
  char buf[48];
  // Only digits: no locale can change this output.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m,
                d, hh, mi, ss, mss);
  return buf;
}

std::optional<Date> dateFromISO8601(std::string_view text) {
  size_t pos = 0;
  int y, mo, d, h, mi, s;
  if (!readDigits(text, pos, 4, y) || !expect(text, pos, '-') || !readDigits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !readDigits(text, pos, 2, d))
    return std::nullopt;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!readDigits(text, pos, 2, h) || !expect(text, pos, ':') || !readDigits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !readDigits(text, pos, 2, s))
    return std::nullopt;
  // Second 60 admits a leap second, which the sum below counts as the first second of the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  int64_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    // The first digit is worth 100000000 ns, so ".25" gives 250000000. After nine digits the scale
    // is 0 and further digits add nothing.
    int64_t scale = 100000000;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }
  int64_t offsetSeconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om = 0;
    if (!readDigits(text, pos, 2, oh)) return std::nullopt;
    if (pos < text.size() && text[pos] == ':') ++pos;
    if (pos < text.size() && !readDigits(text, pos, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Local time is ahead of UTC by this much, so it is subtracted below: 09:00 at +09:00 is 00:00
    // UTC.
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offsetSeconds;
  using namespace std::chrono;
  // Microseconds, like every Date of Common (see dateFromSecondsSince1970).
  const int64_t micros = (nanos + 500) / 1000;
  return Date(duration_cast<system_clock::duration>(seconds(secs) + microseconds(micros)));
}

std::string mediumString(Date date) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto seconds = std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
  const time_t time = static_cast<time_t>(seconds);
  tm local{};
  if (localtime_r(&time, &local) == nullptr) return ISO8601String(date);
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s %d, %d at %d:%02d:%02d %s", months[local.tm_mon], local.tm_mday,
                local.tm_year + 1900, hour12, local.tm_min, local.tm_sec, local.tm_hour < 12 ? "AM" : "PM");
  return buffer;
}

double secondsSince1970(Date date) {
  using namespace std::chrono;
  return duration<double>(date.time_since_epoch()).count();
}

Date dateFromSecondsSince1970(double seconds) {
  using namespace std::chrono;
  // NaN and the infinities have no integer form, so they become the epoch.
  if (!std::isfinite(seconds)) return Date{};
  // Whole seconds and the fraction apart, the fraction rounded to the
  // microsecond: a double of today's dates resolves about 0.24 us, so every
  // microsecond-exact date survives the trip through a double unchanged
  // (secondsSince1970 then back gives the same date).
  const double whole = std::floor(seconds);
  // With `floor` the fraction is not negative: -0.25 splits into -1 and 750000 microseconds.
  const auto micros = static_cast<int64_t>(std::llround((seconds - whole) * 1e6));
  return Date(duration_cast<system_clock::duration>(std::chrono::seconds(static_cast<int64_t>(whole)) +
                                                    microseconds(micros)));
}

}  // namespace orvane
