// How numbers and dates show as text, the same for every format.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "host/excel/reader.hpp"

namespace velmo::excel {
namespace {

DateKind date_kind(bool date, bool time) {
  if (date) return time ? DateKind::kDateTime : DateKind::kDate;
  return time ? DateKind::kTime : DateKind::kNone;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The end of the literal that starts at `at` of a format code (a quoted text,
// an escaped, padded or fill character), or `at` when none starts there.
std::size_t past_literal(std::string_view code, std::size_t at) {
  if (code[at] == '"') {
    const auto close = code.find('"', at + 1);
    return close == std::string_view::npos ? code.size() : close + 1;
  }
  if (code[at] == '\\' || code[at] == '_' || code[at] == '*') return std::min(at + 2, code.size());
  return at;
}

// The next letter of the format code's first section from `at` on, outside
// literals and brackets; 0 when there is none.
char next_letter(std::string_view code, std::size_t at) {
  while (at < code.size() && code[at] != ';') {
    if (const std::size_t past = past_literal(code, at); past != at) {
      at = past;
    } else if (code[at] == '[') {
      const auto close = code.find(']', at);
      at = close == std::string_view::npos ? code.size() : close + 1;
    } else if (std::isalpha(static_cast<unsigned char>(code[at]))) {
      return lower(code[at]);
    } else {
      ++at;
    }
  }
  return 0;
}

// The date and time of a serial number, as the cells of older .xls readers
// gave them; nullopt for a number that is no day of the years 1 to 9999 of the
// workbook's calendar. Rounded to the second.
std::optional<std::string> date_text(double serial, DateKind kind, bool date1904) {
  // The last serial of 9999-12-31 in each date system, plus one.
  const double end = date1904 ? 2'957'004 : 2'958'466;
  if (!(serial >= 0) || serial >= end) return std::nullopt;
  const auto seconds = static_cast<std::int64_t>(std::llround(serial * 86'400));
  std::int64_t days = seconds / 86'400;
  const std::int64_t of_day = seconds % 86'400;
  if (days >= static_cast<std::int64_t>(end)) return std::nullopt;
  char buffer[32];
  std::string date;
  if (!date1904 && days == 60) {
    date = "1900-02-29";  // the day that Excel's 1900 calendar has and no other
  } else {
    using namespace std::chrono;
    // Day 0 of the 1900 calendar, which no calendar has, reads as
    // 1900-01-01, as it always has here.
    if (!date1904 && days == 0) days = 1;
    const sys_days epoch =
        date1904 ? sys_days(1904y / January / 1)
                 : (days < 60 ? sys_days(1899y / December / 31) : sys_days(1899y / December / 30));
    const year_month_day day(epoch + std::chrono::days(days));
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    date = buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", static_cast<int>(of_day / 3600),
                static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60));
  switch (kind) {
    case DateKind::kDate:
      return date;
    case DateKind::kDateTime:
      return date + " " + buffer;
    case DateKind::kTime:
      return std::string(buffer);
    case DateKind::kNone:
      break;
  }
  return std::nullopt;
}

}  // namespace

DateKind builtin_date_kind(std::uint32_t id) {
  if ((id >= 14 && id <= 17) || (id >= 27 && id <= 31) || (id >= 34 && id <= 36) ||
      (id >= 50 && id <= 58)) {
    return DateKind::kDate;
  }
  if (id == 22) return DateKind::kDateTime;
  if ((id >= 18 && id <= 21) || id == 32 || id == 33 || (id >= 45 && id <= 47)) {
    return DateKind::kTime;
  }
  return DateKind::kNone;
}

// What the first section of a format code shows (the one for positive
// numbers). "m" is the minute right after an hour or before a second, and
// the month elsewhere; "[h]", "[mm]" and "[ss]" are elapsed times.
DateKind code_date_kind(std::string_view code) {
  bool date = false;
  bool time = false;
  char previous = 0;
  for (std::size_t at = 0; at < code.size() && code[at] != ';';) {
    if (const std::size_t past = past_literal(code, at); past != at) {
      at = past;
      continue;
    }
    const char c = lower(code[at]);
    if (c == '[') {
      const auto close = code.find(']', at);
      const std::string_view inside =
          code.substr(at + 1, close == std::string_view::npos ? 0 : close - at - 1);
      const char first = inside.empty() ? 0 : lower(inside.front());
      if ((first == 'h' || first == 'm' || first == 's') &&
          std::all_of(inside.begin(), inside.end(),
                      [first](char x) { return lower(x) == first; })) {
        time = true;
        previous = first;
      }
      at = close == std::string_view::npos ? code.size() : close + 1;
      continue;
    }
    if (c == 'y' || c == 'd') {
      date = true;
      previous = c;
    } else if (c == 'h' || c == 's') {
      time = true;
      previous = c;
    } else if (c == 'm') {
      std::size_t end = at;
      while (end < code.size() && lower(code[end]) == 'm') ++end;
      if (previous == 'h' || next_letter(code, end) == 's') {
        time = true;
      } else {
        date = true;
      }
      previous = 'm';
      at = end;
      continue;
    } else if (c == 'a') {
      std::string rest(code.substr(at, 5));
      for (auto& x : rest) x = lower(x);
      if (rest.starts_with("am/pm") || rest.starts_with("a/p")) {
        time = true;
        at += rest.starts_with("am/pm") ? 5 : 3;
        continue;
      }
    }
    ++at;
  }
  return date_kind(date, time);
}

// A number as a cell of the format `kind` shows it.
std::string shown_number(double number, DateKind kind, bool date1904) {
  if (kind != DateKind::kNone) {
    if (auto date = date_text(number, kind, date1904)) return *std::move(date);
  }
  return number_text(number);
}

std::string number_text(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  std::array<char, 32> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return error == std::errc() ? std::string(buffer.data(), end) : std::string();
}

}  // namespace velmo::excel
