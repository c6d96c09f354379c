// What the permission models share: naive local date-times, the field tables
// that let the copy function match fields by name, and the reading of a JSON
// object into a validated record.
//
// A validated record, built from a JSON object, takes the keys it declares,
// converts each value to the declared type, keeps the default of every absent
// key and ignores all other keys. A value that cannot be converted is a
// ValidationError (HTTP 422) whose reason names the key's path.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/db/row.hpp"
#include "host/json.hpp"
#include "tavlen_velmo/codec/datetime.hpp"

namespace tavlen_velmo::permissions::models::record {

// A date-time without zone, to the microsecond, read as local time.
using DateTime = codec::LocalDateTime;

DateTime now_local();
// The local time at which the pack was loaded: the creation time of every
// transfer model built without one.
DateTime load_time();
// ISO 8601 without zone offset, the fraction only when there is one:
// "2026-12-14T17:24:46" or "2026-12-14T17:24:46.120000".
std::string to_iso(DateTime value);
// The text both databases take for a timestamp and sort in time order:
// "2026-12-14 17:24:46.120000".
std::string to_sql_text(DateTime value);
// A timestamp as the database gives it back as text ("YYYY-MM-DD HH:MM:SS"
// with an optional fraction). Throws RuntimeError for a text that is no date-time.
DateTime from_sql_text(std::string_view text);
// One field of a model, for matching fields by name across models.
template <class Model, class Type>
struct Field {
  std::string_view name;
  Type Model::*member;
};

// The columns of a table row, one per field of the model, read and written by
// the field's name: what soci::type_conversion of a permission table model
// does. `enable` is an integer (0 or 1) and a timestamp a text, which keeps
// its microseconds. Written: every column but the id, which is bound apart.
void read_column(velmo::db::Columns& columns, std::string_view name,
                 std::optional<std::int64_t>& out);
void read_column(velmo::db::Columns& columns, std::string_view name,
                 std::optional<std::string>& out);
void read_column(velmo::db::Columns& columns, std::string_view name, bool& out);
void read_column(velmo::db::Columns& columns, std::string_view name, std::optional<DateTime>& out);
void write_column(soci::values& row, const std::string& name,
                  const std::optional<std::int64_t>& value);
void write_column(soci::values& row, const std::string& name,
                  const std::optional<std::string>& value);
void write_column(soci::values& row, const std::string& name, bool value);
void write_column(soci::values& row, const std::string& name, const std::optional<DateTime>& value);

template <class Model>
struct TableRowConversion {
  using base_type = soci::values;

  static void from_base(const soci::values& row, soci::indicator, Model& out) {
    velmo::db::Columns columns(row);
    std::apply(
        [&](const auto&... field) { (read_column(columns, field.name, out.*field.member), ...); },
        Model::fields());
  }

  static void to_base(const Model& in, soci::values& row, soci::indicator& ind) {
    std::apply(
        [&](const auto&... field) {
          ((field.name == "id" ? void()
                               : write_column(row, std::string(field.name), in.*field.member)),
           ...);
        },
        Model::fields());
    ind = soci::i_ok;
  }
};

// Reads the declared keys of one JSON object, `path` naming it in errors
// ("permissions.0"). Each reader leaves `out` alone when the key is absent.
class Reader {
 public:
  // ValidationError when `object` is not a JSON object.
  Reader(const velmo::Json& object, std::string path);

  // An integer, an integral number, a decimal text or a boolean; null gives none.
  void integer(std::string_view key, std::optional<std::int64_t>& out) const;
  // A text; null gives none only where `nullable`.
  void text(std::string_view key, std::optional<std::string>& out, bool nullable) const;
  void text(std::string_view key, std::string& out) const;
  // true/false, 0/1, or a text such as "true", "no", "1", "off".
  void boolean(std::string_view key, bool& out) const;
  // A date-time as codec::date_time_from_json reads it: ISO 8601 text
  // ("2026-12-14T17:24:46.5", "2026-12-14 17:24", "2026-12-14", a zone dropped)
  // or seconds since the Unix epoch.
  void date_time(std::string_view key, std::optional<DateTime>& out) const;
  void texts(std::string_view key, std::vector<std::string>& out) const;
  // An array, its elements kept as they come.
  void any_list(std::string_view key, velmo::Json& out) const;

  // The value of `key` (null when absent), for nested models.
  const velmo::Json* find(std::string_view key) const;
  // The path of a nested value: "permissions" + key -> "permissions.key".
  std::string path_of(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

 private:
  const velmo::Json& object_;
  std::string path_;
};

// The JSON value of an optional: null when none.
template <class T>
velmo::Json optional_json(const std::optional<T>& value) {
  return value ? velmo::Json(*value) : velmo::Json(nullptr);
}
velmo::Json optional_json(const std::optional<DateTime>& value);

// JSON text with ", " between elements and ": " after keys, so the ids 4 and 9
// read "[4, 9]".
std::string spaced_dump(const velmo::Json& value);

}  // namespace tavlen_velmo::permissions::models::record
