/*
 * Converts prompts between JSON bodies, database rows and the stored value texts of the kinds.
 * HintbookInfo::from_json passes each declared key through small converters that throw
 * ValidationError naming the field, and to_json writes every field back. Both soci conversions
 * read the row's columns through read_prompt. The HintbookInfo conversion then adds datasource
 * names, looked up in a JSON object column. Times leave as text through one formatter, with either
 * a 'T' or a space between date and time.
 */
#include "tavlen_velmo/hintbook/models/hintrow.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "host/errors.hpp"
#include "tavlen_velmo/codec/datetime.hpp"
#include "tavlen_velmo/codec/number.hpp"

namespace tavlen_velmo::hintbook::models::hintrow {
namespace {

using velmo::Json;
using velmo::ValidationError;

// Must follow the declaration order of HintbookTypeEnum: to_value indexes this array by the enum's
// underlying value and from_value casts the index back, so ANALYSIS (1) maps to "ANALYSIS".
constexpr std::array<std::string_view, 3> kValues = {"GENERATE_SQL", "ANALYSIS", "PREDICT_DATA"};

[[noreturn]] void refuse(std::string_view field, std::string_view expected) {
  // For field "id" the message reads "HintbookInfo.id: must be an integer of at most 64 bits".
  // Being [[noreturn]], it lets the converters end without a return.
  throw ValidationError("HintbookInfo." + std::string(field) + ": " + std::string(expected));
}

// The date, `separator`, then the time of day.
std::string date_and_time(const std::tm& time, char separator) {
  char buffer[80];
  // std::tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 4 print as
  // "2024-05".
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d%c%02d:%02d:%02d", time.tm_year + 1900,
                time.tm_mon + 1, time.tm_mday, separator, time.tm_hour, time.tm_min, time.tm_sec);
  return buffer;
}

// A JSON number counts when codec::whole_number yields a value. A text must be base-10 digits with
// an optional leading '-' filling the whole string: "12" gives 12, while "", " 12", "+12", "12a"
// and values beyond 64 bits are refused.
std::int64_t to_integer(const Json& value, std::string_view field) {
  if (value.is_number()) {
    if (const auto number = codec::whole_number(value)) return *number;
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The end check refuses trailing characters that from_chars would otherwise leave unread.
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return number;
  }
  refuse(field, "must be an integer of at most 64 bits");
}

// Integers count only as 0 or 1, so 2 or 1.0 is refused. Texts are compared in lower case, so
// "YES" gives true and "Off" gives false.
bool to_bool(const Json& value, std::string_view field) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number == 0 || number == 1) return number == 1;
  } else if (value.is_string()) {
    std::string text = value.get<std::string>();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view yes : {"true", "1", "yes", "y", "on", "t"}) {
      if (text == yes) return true;
    }
    for (std::string_view no : {"false", "0", "no", "n", "off", "f"}) {
      if (text == no) return false;
    }
  }
  refuse(field, "must be a boolean");
}

std::string to_text(const Json& value, std::string_view field) {
  // Only JSON strings are taken; a number such as 5 is refused, not turned into "5".
  if (!value.is_string()) refuse(field, "must be a text");
  return value.get<std::string>();
}

std::tm to_time(const Json& value, std::string_view field) {
  const auto time = codec::date_time_from_json(value);
  if (!time) refuse(field, "must be a date and time (YYYY-MM-DDTHH:MM:SS)");
  return codec::to_tm(*time);
}

}  // namespace

std::vector<std::string_view> enum_values() { return {kValues.begin(), kValues.end()}; }

std::string_view to_value(HintbookTypeEnum kind) { return kValues[static_cast<std::size_t>(kind)]; }

std::optional<HintbookTypeEnum> from_value(std::string_view value) {
  for (std::size_t i = 0; i < kValues.size(); ++i) {
    if (kValues[i] == value) return static_cast<HintbookTypeEnum>(i);
  }
  return std::nullopt;
}

std::string iso_time(const std::tm& time) { return date_and_time(time, 'T'); }

std::string stored_time(const std::tm& time) { return date_and_time(time, ' '); }

std::optional<std::tm> parse_time(std::string_view text) {
  const auto time = codec::parse_date_time(text);
  return time ? std::optional(codec::to_tm(*time)) : std::nullopt;
}

// For id through prompt, an absent or null key leaves the field as none. For specific_ds and the
// two lists, an absent key keeps the default (false, an empty list), while an explicit null clears
// it to none.
HintbookInfo HintbookInfo::from_json(const Json& json) {
  if (!json.is_object()) throw ValidationError("HintbookInfo: the body must be a JSON object");
  HintbookInfo info;
  const auto field = [&json](std::string_view name) -> const Json* {
    const auto found = json.find(name);
    return found == json.end() ? nullptr : &*found;
  };
  if (const Json* value = field("id"); value && !value->is_null())
    info.id = to_integer(*value, "id");
  if (const Json* value = field("oid"); value && !value->is_null()) {
    info.oid = to_integer(*value, "oid");
  }
  if (const Json* value = field("type"); value && !value->is_null()) {
    // A non-string type also becomes none, so it gets the same refusal as an unknown text.
    info.type =
        value->is_string() ? from_value(value->get_ref<const std::string&>()) : std::nullopt;
    if (!info.type) refuse("type", "must be one of GENERATE_SQL, ANALYSIS, PREDICT_DATA");
  }
  if (const Json* value = field("create_time"); value && !value->is_null()) {
    info.create_time = to_time(*value, "create_time");
  }
  if (const Json* value = field("name"); value && !value->is_null()) {
    info.name = to_text(*value, "name");
  }
  if (const Json* value = field("prompt"); value && !value->is_null()) {
    info.prompt = to_text(*value, "prompt");
  }
  if (const Json* value = field("specific_ds")) {
    info.specific_ds =
        value->is_null() ? std::nullopt : std::optional<bool>(to_bool(*value, "specific_ds"));
  }
  if (const Json* value = field("datasource_ids")) {
    if (value->is_null()) {
      info.datasource_ids.reset();
    } else {
      if (!value->is_array()) refuse("datasource_ids", "must be a list of integers");
      info.datasource_ids->clear();
      for (std::size_t i = 0; i < value->size(); ++i) {
        // The field name carries the index, so a bad third element is reported as
        // "datasource_ids.2".
        info.datasource_ids->push_back(
            to_integer((*value)[i], "datasource_ids." + std::to_string(i)));
      }
    }
  }
  if (const Json* value = field("datasource_names")) {
    if (value->is_null()) {
      info.datasource_names.reset();
    } else {
      if (!value->is_array()) refuse("datasource_names", "must be a list of texts");
      info.datasource_names->clear();
      for (const auto& item : *value) {
        // Unlike the ids, a bad name is reported without its index.
        info.datasource_names->push_back(to_text(item, "datasource_names"));
      }
    }
  }
  return info;
}

Json HintbookInfo::to_json() const {
  // Shared by every optional field: a value becomes its JSON form, and none becomes null.
  const auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  return Json{
      {"id", or_null(id)},
      {"oid", or_null(oid)},
      {"type", type ? Json(std::string(to_value(*type))) : Json(nullptr)},
      {"create_time", create_time ? Json(iso_time(*create_time)) : Json(nullptr)},
      {"name", or_null(name)},
      {"prompt", or_null(prompt)},
      {"specific_ds", or_null(specific_ds)},
      {"datasource_ids", or_null(datasource_ids)},
      {"datasource_names", or_null(datasource_names)},
  };
}

}  // namespace tavlen_velmo::hintbook::models::hintrow

namespace soci {
namespace {

namespace hintrow = tavlen_velmo::hintbook::models::hintrow;

// The integers of a JSON array text; nothing for NULL or any other text.
std::vector<std::int64_t> listed_integers(const std::optional<std::string>& text) {
  std::vector<std::int64_t> out;
  if (!text) return out;
  // With exceptions off, malformed text parses to a discarded value that is no array, so it yields
  // an empty list.
  const velmo::Json listed = velmo::Json::parse(*text, nullptr, false);
  if (!listed.is_array()) return out;
  for (const auto& item : listed) {
    // Items that are not integers are skipped: "[1,\"2\",3.5,4]" gives {1, 4}.
    if (item.is_number_integer()) out.push_back(item.get<std::int64_t>());
  }
  return out;
}

// The columns of a prompt row.
hintrow::Hintbook read_prompt(velmo::db::Columns& columns) {
  hintrow::Hintbook prompt;
  prompt.id = columns.integer("id");
  prompt.oid = columns.integer("oid");
  const auto type = columns.text("type");
  // A stored text that names no kind reads as none rather than failing the row.
  prompt.type = type ? hintrow::from_value(*type) : std::nullopt;
  const auto created = columns.text("create_time");
  prompt.create_time = created ? hintrow::parse_time(*created) : std::nullopt;
  prompt.name = columns.text("name");
  prompt.prompt = columns.text("prompt");
  const auto specific = columns.integer("specific_ds");
  // Any nonzero integer reads as true.
  prompt.specific_ds = specific ? std::optional<bool>(*specific != 0) : std::nullopt;
  prompt.datasource_ids = listed_integers(columns.text("datasource_ids"));
  return prompt;
}

}  // namespace

void type_conversion<hintrow::Hintbook>::from_base(const values& row, indicator,
                                                   hintrow::Hintbook& out) {
  velmo::db::Columns columns(row);
  out = read_prompt(columns);
}

void type_conversion<hintrow::Hintbook>::to_base(const hintrow::Hintbook& in, values& row,
                                                 indicator& ind) {
  row.set("id", in.id);
  row.set("oid", in.oid);
  row.set("type", in.type ? std::optional<std::string>(hintrow::to_value(*in.type)) : std::nullopt);
  row.set("create_time", in.create_time
                             ? std::optional<std::string>(hintrow::stored_time(*in.create_time))
                             : std::nullopt);
  row.set("name", in.name);
  row.set("prompt", in.prompt);
  row.set("specific_ds",
          in.specific_ds ? std::optional<int>(*in.specific_ds ? 1 : 0) : std::nullopt);
  // Always written as a JSON array text, even when empty ("[]"), so the column never holds NULL
  // from this path.
  row.set("datasource_ids", velmo::Json(in.datasource_ids).dump());
  // The row is always marked as present, since NULLs are set per column above.
  ind = i_ok;
}

void type_conversion<hintrow::HintbookInfo>::from_base(const values& row, indicator,
                                                       hintrow::HintbookInfo& out) {
  velmo::db::Columns columns(row);
  hintrow::Hintbook stored = read_prompt(columns);
  hintrow::HintbookInfo info;
  info.id = stored.id;
  info.oid = stored.oid;
  info.type = stored.type;
  info.create_time = stored.create_time;
  info.name = std::move(stored.name);
  info.prompt = std::move(stored.prompt);
  info.specific_ds = stored.specific_ds;
  info.datasource_ids = std::move(stored.datasource_ids);
  const auto names_text = columns.text("datasource_names");
  // datasource_ids always holds a list here, because it was moved from the row model's plain
  // vector. The lookup is skipped when there are no ids to name.
  if (names_text && !info.datasource_ids->empty()) {
    const velmo::Json names = velmo::Json::parse(*names_text, nullptr, false);
    if (names.is_object()) {
      for (const auto id : *info.datasource_ids) {
        // Object keys are texts, so each id is looked up by its decimal form. With ids [3, 7] and
        // {"3":"Sales"}, the names become ["Sales"]; 7 and any non-text value are left out.
        const auto found = names.find(std::to_string(id));
        if (found != names.end() && found->is_string()) {
          info.datasource_names->push_back(found->get<std::string>());
        }
      }
    }
  }
  out = std::move(info);
}

}  // namespace soci
