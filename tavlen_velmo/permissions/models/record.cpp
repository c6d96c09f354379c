/*
 * Turns naive local date-times into ISO and SQL texts and back, moves model fields in and out of
 * soci rows by column name, and reads typed values out of request JSON through Reader, whose
 * methods leave the target untouched when a key is absent and throw ValidationError naming the
 * key's path when a value does not fit. spaced_dump writes JSON with spaced separators.
 */
#include "tavlen_velmo/permissions/models/record.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "host/errors.hpp"
#include "tavlen_velmo/codec/datetime.hpp"
#include "tavlen_velmo/codec/number.hpp"

namespace tavlen_velmo::permissions::models::record {
namespace {

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::seconds;

std::string format(DateTime value, char separator, bool always_fraction) {
  const auto day = std::chrono::floor<days>(value);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{value - day};
  std::array<char, 40> buffer{};
  int length = std::snprintf(
      buffer.data(), buffer.size(), "%04d-%02u-%02u%c%02ld:%02ld:%02ld",
      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
      static_cast<unsigned>(date.day()), separator, static_cast<long>(time.hours().count()),
      static_cast<long>(time.minutes().count()), static_cast<long>(time.seconds().count()));
  const auto micros = time.subseconds().count();
  if (always_fraction || micros != 0) {
    length += std::snprintf(buffer.data() + length, buffer.size() - length, ".%06ld",
                            static_cast<long>(micros));
  }
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// std::equal over both ranges also requires equal lengths, so "tr" does not match "true"; each
// byte is lowered through std::tolower.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Recurses through arrays and objects, writing ", " between members and ": " after each key; keys
// are quoted and escaped by dumping them as JSON strings, and scalars are dumped compactly with
// invalid UTF-8 replaced instead of throwing.
void dump_into(const velmo::Json& value, std::string& out) {
  if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      dump_into(value[i], out);
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += velmo::Json(key).dump();
      out += ": ";
      dump_into(member, out);
    }
    out += '}';
  } else {
    out += value.dump(-1, ' ', false, velmo::Json::error_handler_t::replace);
  }
}

}  // namespace

// localtime_r gives the zone's offset east of UTC in tm_gmtoff, which is added to the UTC time
// floored to microseconds: at 12:00 UTC in a zone at +02:00 the result reads 14:00, with no zone
// kept.
DateTime now_local() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds_now = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds_now, &local);
  return DateTime{std::chrono::floor<microseconds>(now).time_since_epoch() +
                  seconds(local.tm_gmtoff)};
}

namespace {

// Taken while the pack loads, not when a model is built.
const DateTime g_load_time = now_local();

}  // namespace

DateTime load_time() { return g_load_time; }

std::string to_iso(DateTime value) { return format(value, 'T', false); }

std::string to_sql_text(DateTime value) { return format(value, ' ', true); }

// Stored data that does not parse is a RuntimeError, not a ValidationError, and the message quotes
// the text.
DateTime from_sql_text(std::string_view text) {
  if (auto value = codec::parse_date_time(text)) return *value;
  throw velmo::RuntimeError("not a stored timestamp: '" + std::string(text) + "'");
}

void read_column(velmo::db::Columns& columns, std::string_view name,
                 std::optional<std::int64_t>& out) {
  out = columns.integer(name);
}

void read_column(velmo::db::Columns& columns, std::string_view name,
                 std::optional<std::string>& out) {
  out = columns.text(name);
}

// A null column reads as false, any nonzero integer as true.
void read_column(velmo::db::Columns& columns, std::string_view name, bool& out) {
  out = columns.integer(name).value_or(0) != 0;
}

// A null column gives none; any other text must parse, or from_sql_text throws.
void read_column(velmo::db::Columns& columns, std::string_view name, std::optional<DateTime>& out) {
  const auto text = columns.text(name);
  out = text ? std::optional<DateTime>(from_sql_text(*text)) : std::nullopt;
}

// Bound as the 64-bit type both backends take.
void write_column(soci::values& row, const std::string& name,
                  const std::optional<std::int64_t>& value) {
  row.set(name, value ? std::optional<long long>(*value) : std::nullopt);
}

void write_column(soci::values& row, const std::string& name,
                  const std::optional<std::string>& value) {
  row.set(name, value);
}

// PostgreSQL reads the bound 1/0 as a boolean; SQLite stores it as it is.
void write_column(soci::values& row, const std::string& name, bool value) {
  row.set(name, value ? 1 : 0);
}

void write_column(soci::values& row, const std::string& name,
                  const std::optional<DateTime>& value) {
  row.set(name, value ? std::optional<std::string>(to_sql_text(*value)) : std::nullopt);
}

Reader::Reader(const velmo::Json& object, std::string path)
    : object_(object), path_(std::move(path)) {
  // The root object has an empty path, so its error names it "body".
  if (!object_.is_object()) {
    throw velmo::ValidationError((path_.empty() ? std::string("body") : path_) +
                                 ": a JSON object is required");
  }
}

// A present null is returned as a pointer to a null value, not as nullptr, so callers can tell it
// from an absent key.
const velmo::Json* Reader::find(std::string_view key) const {
  const auto found = object_.find(key);
  return found == object_.end() ? nullptr : &*found;
}

std::string Reader::path_of(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void Reader::fail(std::string_view key, std::string_view reason) const {
  throw velmo::ValidationError(path_of(key) + ": " + std::string(reason));
}

void Reader::integer(std::string_view key, std::optional<std::int64_t>& out) const {
  const velmo::Json* value = find(key);
  if (value == nullptr) return;
  constexpr std::string_view kReason = "an integer of at most 64 bits is required";
  // Null clears `out`; a boolean becomes 1 or 0; a number must be whole as codec::whole_number
  // judges it.
  if (value->is_null()) {
    out.reset();
  } else if (value->is_boolean()) {
    out = value->get<bool>() ? 1 : 0;
  } else if (value->is_number()) {
    const auto number = codec::whole_number(*value);
    if (!number) fail(key, kReason);
    out = *number;
  } else if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    std::int64_t number = 0;
    // std::from_chars refuses a leading '+', so it is skipped: "+42" gives 42 and "-5" gives -5,
    // while "", " 42", "12a" and a value past 64 bits fail because the parse errs or stops before
    // the end.
    const char* first = text.data() + (text.starts_with('+') ? 1 : 0);
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, number);
    if (text.empty() || error != std::errc() || end != last) fail(key, kReason);
    out = number;
  } else {
    fail(key, kReason);
  }
}

void Reader::text(std::string_view key, std::optional<std::string>& out, bool nullable) const {
  const velmo::Json* value = find(key);
  if (value == nullptr) return;
  // Where not `nullable`, null falls through to the failure; a number is never taken as text.
  if (value->is_null() && nullable) {
    out.reset();
  } else if (value->is_string()) {
    out = value->get<std::string>();
  } else {
    fail(key, "a text is required");
  }
}

// Never nullable: null fails, and absence leaves `out` as it was.
void Reader::text(std::string_view key, std::string& out) const {
  std::optional<std::string> value;
  text(key, value, false);
  if (value) out = std::move(*value);
}

void Reader::boolean(std::string_view key, bool& out) const {
  const velmo::Json* value = find(key);
  if (value == nullptr) return;
  constexpr std::string_view kReason = "a boolean is required";
  constexpr std::array<std::string_view, 6> kTrue = {"1", "on", "t", "true", "y", "yes"};
  constexpr std::array<std::string_view, 6> kFalse = {"0", "off", "f", "false", "n", "no"};
  if (value->is_boolean()) {
    out = value->get<bool>();
  } else if (value->is_number_integer() && (*value == 0 || *value == 1)) {
    out = *value == 1;
  } else if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    // Words match case-insensitively, so "YES" is true and "Off" false.
    const auto is = [&](std::string_view word) { return equals_ignoring_case(text, word); };
    if (std::any_of(kTrue.begin(), kTrue.end(), is)) {
      out = true;
    } else if (std::any_of(kFalse.begin(), kFalse.end(), is)) {
      out = false;
    } else {
      fail(key, kReason);
    }
  } else {
    fail(key, kReason);
  }
}

void Reader::date_time(std::string_view key, std::optional<DateTime>& out) const {
  const velmo::Json* value = find(key);
  if (value == nullptr) return;
  // Any value the codec cannot read, whatever its JSON type, fails with this one reason.
  const std::optional<DateTime> parsed = codec::date_time_from_json(*value);
  if (!parsed) fail(key, "an ISO 8601 date-time or a number of seconds since 1970 is required");
  out = parsed;
}

void Reader::texts(std::string_view key, std::vector<std::string>& out) const {
  const velmo::Json* value = find(key);
  if (value == nullptr) return;
  if (!value->is_array()) fail(key, "a list of texts is required");
  // The items are gathered apart and moved in only when all are texts; an error names the list's
  // key, not the bad item's index.
  std::vector<std::string> items;
  for (const auto& item : *value) {
    if (!item.is_string()) fail(key, "a list of texts is required");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
}

void Reader::any_list(std::string_view key, velmo::Json& out) const {
  const velmo::Json* value = find(key);
  if (value == nullptr) return;
  // Null fails too, since it is no array.
  if (!value->is_array()) fail(key, "a list is required");
  out = *value;
}

velmo::Json optional_json(const std::optional<DateTime>& value) {
  return value ? velmo::Json(to_iso(*value)) : velmo::Json(nullptr);
}

std::string spaced_dump(const velmo::Json& value) {
  std::string out;
  dump_into(value, out);
  return out;
}

}  // namespace tavlen_velmo::permissions::models::record
