/*
 * Turns date-times from requests into LocalDateTime values, and LocalDateTime values back into
 * std::tm fields. Text goes through parse_date_time, which reads fixed-width digit fields with
 * digits() and lets is_zone check whatever is left after the time. date_time_from_json hands a
 * JSON string to parse_date_time. For a JSON number it picks seconds or milliseconds by magnitude,
 * bounds the value, and checks the year range with in_years. No state is shared between calls.
 */
#include "tavlen_velmo/codec/datetime.hpp"

#include <cmath>

namespace tavlen_velmo::codec {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Reads `count` digits at `pos`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // Fails on a short text or a non-digit without moving `pos`, so the caller sees the position
  // where the field was expected. No sign is accepted.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "Z" or "+HH:MM" / "-HH:MM", the whole rest of the text.
bool is_zone(std::string_view rest) {
  // Accepts only the whole rest: "+08:00" passes as hour 8 and minute 0, while "+24:00", "+0800"
  // and "+08:00x" fail.
  if (rest == "Z" || rest == "z") return true;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-')) return false;
  std::size_t pos = 1;
  const auto hour = digits(rest, pos, 2);
  if (!hour || *hour > 23 || rest[pos++] != ':') return false;
  const auto minute = digits(rest, pos, 2);
  return minute && *minute <= 59;
}

// Year 0 is no year of the calendar, nor one that PostgreSQL reads back.
constexpr int kFirstYear = 1;
constexpr int kLastYear = 9999;

bool in_years(LocalDateTime value) {
  // floor rather than a cast, so a time before midnight of a negative day count lands on its own
  // calendar day and not the next one.
  const std::chrono::year_month_day date{std::chrono::floor<days>(value)};
  return date.year() >= std::chrono::year(kFirstYear) &&
         date.year() <= std::chrono::year(kLastYear);
}

// Above this, a number counts milliseconds: as seconds it would lie past the
// year 2603.
constexpr double kMillisecondsFrom = 2e10;

}  // namespace

std::optional<LocalDateTime> parse_date_time(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  // The year is exactly four digits, which alone keeps it at or below 9999; only the lower bound
  // needs the later check.
  if (!year || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // ok() rejects impossible dates: 2023-02-29 and 2024-04-31 give nullopt, while 2024-02-29
  // passes. Year 0000 is refused here by kFirstYear.
  if (!date.ok() || *year < kFirstYear) return std::nullopt;
  LocalDateTime value{std::chrono::local_days(date).time_since_epoch()};
  // A bare date means midnight.
  if (pos == text.size()) return value;
  if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
  ++pos;

  const auto hour = digits(text, pos, 2);
  if (!hour || *hour > 23 || pos >= text.size() || text[pos++] != ':') return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || *minute > 59) return std::nullopt;
  value += hours(*hour) + minutes(*minute);
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    const auto second = digits(text, pos, 2);
    if (!second || *second > 59) return std::nullopt;
    value += seconds(*second);
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      const std::size_t first = pos;
      int micros = 0;
      for (; pos < text.size() && is_digit(text[pos]); ++pos) {
        // Every digit is consumed, but only the first six count. ".1234567" gives 123456 µs, and
        // ".5" reads 5, which the next loop scales five times to 500000 µs.
        if (pos - first < 6) micros = micros * 10 + (text[pos] - '0');
      }
      // A dot with no digit after it, as in "12:00:00.", is refused.
      if (pos == first) return std::nullopt;
      for (std::size_t count = pos - first; count < 6; ++count) micros *= 10;
      value += microseconds(micros);
    }
  }
  // Any rest must be a whole zone; the zone is checked and then ignored, so the time stays as
  // written.
  if (pos != text.size() && !is_zone(text.substr(pos))) return std::nullopt;
  return value;
}

std::optional<LocalDateTime> date_time_from_json(const velmo::Json& value) {
  if (value.is_string())
    return parse_date_time(std::string_view(value.get_ref<const std::string&>()));
  if (!value.is_number()) return std::nullopt;
  double count = value.get<double>();
  // Example: 1.7e12, the shape of Date.now(), is above 2e10 and becomes 1.7e9 seconds. Negative
  // numbers, times before 1970, take the same test on their magnitude.
  if (std::fabs(count) > kMillisecondsFrom) count /= 1000;
  // Beyond the years a date-time holds; checked before the conversion, which
  // would overflow first.
  constexpr double kLimit = 400'000'000'000.0;
  // Written as a negated less-than so that NaN also fails. At 4e11 seconds, the product with 1e6
  // stays far inside int64_t microseconds.
  if (!(std::fabs(count) < kLimit)) return std::nullopt;
  const LocalDateTime time{microseconds(std::llround(count * 1e6))};
  // The bound above still admits years outside 1 to 9999, so the calendar check comes after
  // conversion.
  if (!in_years(time)) return std::nullopt;
  return time;
}

std::tm to_tm(LocalDateTime value) {
  const auto day = std::chrono::floor<days>(value);
  const std::chrono::year_month_day date{day};
  // Sub-second parts are floored away. tm_wday and tm_yday keep the zero from the
  // value-initialisation.
  const std::chrono::hh_mm_ss time{std::chrono::floor<seconds>(value - day)};
  std::tm out{};
  out.tm_year = static_cast<int>(date.year()) - 1900;
  out.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  out.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  out.tm_hour = static_cast<int>(time.hours().count());
  out.tm_min = static_cast<int>(time.minutes().count());
  out.tm_sec = static_cast<int>(time.seconds().count());
  out.tm_isdst = -1;
  return out;
}

}  // namespace tavlen_velmo::codec
