// The vocabulary of prompt customisation: the prompt kinds, the row model of
// the table "hintbook" and the transfer model HintbookInfo.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/db/row.hpp"
#include "host/json.hpp"

namespace tavlen_velmo::hintbook::models::hintrow {

enum class HintbookTypeEnum { GENERATE_SQL, ANALYSIS, PREDICT_DATA };

// The value texts of the kinds, in declaration order: what the table stores
// and what JSON bodies and URL paths carry.
std::vector<std::string_view> enum_values();

std::string_view to_value(HintbookTypeEnum kind);
// The kind whose value text is `value` exactly (letter case included).
std::optional<HintbookTypeEnum> from_value(std::string_view value);

inline constexpr std::string_view kTable = "hintbook";
inline constexpr std::size_t kNameMaxLength = 255;  // characters, as the column holds
// Characters, as a workbook cell holds: a longer prompt could not be exported.
inline constexpr std::size_t kPromptMaxLength = 32'767;

// One row of the table "hintbook".
struct Hintbook {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> oid = 1;
  std::optional<HintbookTypeEnum> type;
  std::optional<std::tm> create_time;
  std::optional<std::string> name;
  std::optional<std::string> prompt;
  std::optional<bool> specific_ds = false;
  std::vector<std::int64_t> datasource_ids;
};

// One prompt as it travels over HTTP and through the workbooks.
struct HintbookInfo {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> oid;
  std::optional<HintbookTypeEnum> type;
  std::optional<std::tm> create_time;
  std::optional<std::string> name;
  std::optional<std::string> prompt;
  std::optional<bool> specific_ds = false;
  std::optional<std::vector<std::int64_t>> datasource_ids = std::vector<std::int64_t>{};
  std::optional<std::vector<std::string>> datasource_names = std::vector<std::string>{};

  // Takes the keys it declares, converts their values, gives absent keys
  // their defaults and ignores other keys. Throws velmo::ValidationError
  // (HTTP 422) naming the field whose value does not fit, or when `json` is
  // no object.
  static HintbookInfo from_json(const velmo::Json& json);
  // Every field, in declaration order; create_time as ISO 8601 without zone.
  velmo::Json to_json() const;
};

// "2024-05-01T09:30:00", the local time without zone.
std::string iso_time(const std::tm& time);
// "2024-05-01 09:30:00", as the table stores a time: the page order compares
// these texts on SQLite.
std::string stored_time(const std::tm& time);
// A date-time text as codec::parse_date_time reads it ("2024-05-01T09:30:00",
// "2024-05-01 09:30:00.5+08:00"), the fraction and the zone dropped; nullopt
// for anything else.
std::optional<std::tm> parse_time(std::string_view text);

}  // namespace tavlen_velmo::hintbook::models::hintrow

namespace soci {

// A prompt row by column name: "id" (selected as a BIGINT, see
// velmo::db::Columns), "oid", "type", "create_time" (a text as parse_time
// reads it), "name", "prompt", "specific_ds" (an integer, 0 for false) and
// "datasource_ids" (a JSON array as text). A NULL column reads as none, and so
// do a type that names no kind and a time that does not parse;
// datasource_ids that are no array of integers read as the integers they
// hold. Written: every column under the same names (the time as stored_time
// writes it, none as NULL), for statements that take what they need of them.
template <>
struct type_conversion<tavlen_velmo::hintbook::models::hintrow::Hintbook> {
  using base_type = values;
  static void from_base(const values& row, indicator ind,
                        tavlen_velmo::hintbook::models::hintrow::Hintbook& out);
  static void to_base(const tavlen_velmo::hintbook::models::hintrow::Hintbook& in, values& row,
                      indicator& ind);
};

// A prompt as the prompt routes show it: the columns of a prompt row, and
// "datasource_names", a JSON object from datasource id (as text) to name, NULL
// for none. datasource_names follow datasource_ids, leaving out the ids that
// the object does not name. Read only.
template <>
struct type_conversion<tavlen_velmo::hintbook::models::hintrow::HintbookInfo> {
  using base_type = values;
  static void from_base(const values& row, indicator ind,
                        tavlen_velmo::hintbook::models::hintrow::HintbookInfo& out);
};

}  // namespace soci
