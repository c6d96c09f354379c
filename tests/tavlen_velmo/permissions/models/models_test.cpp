// The permission transfer models as validated records, and the copy between
// models that share fields by name.
#include <string>

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "tavlen_velmo/hintbook/models/hintrow.hpp"
#include "tavlen_velmo/permissions/models/guardset.hpp"
#include "tavlen_velmo/permissions/models/rowguard.hpp"
#include "tavlen_velmo/permissions/utils/utils.hpp"

namespace {

using tavlen_velmo::hintbook::models::hintrow::HintbookInfo;
using tavlen_velmo::permissions::models::guardset::Guardset;
using tavlen_velmo::permissions::models::guardset::RuleDTO;
using tavlen_velmo::permissions::models::record::from_sql_text;
using tavlen_velmo::permissions::models::record::to_iso;
using tavlen_velmo::permissions::models::rowguard::PermissionDTO;
using tavlen_velmo::permissions::models::rowguard::Rowguard;
using tavlen_velmo::permissions::models::rowguard::RowPermissionItem;
using tavlen_velmo::permissions::utils::deepcopy_ignore_extra;
using velmo::Json;

// An empty object fills every field with its default, and create_time takes the shared load time
// rendered by to_iso, so the expected JSON splices that string in.
TEST(PermissionModels, AnEmptyObjectGivesTheDefaultsAndTheLoadTime) {
  const Json record = PermissionDTO::from_json(Json::object()).to_json();
  const std::string load_time = to_iso(tavlen_velmo::permissions::models::record::load_time());
  EXPECT_EQ(record, Json::parse(R"({"id": null, "name": null, "enable": true,
      "auth_target_type": "user", "auth_target_id": null, "type": "row", "ds_id": null,
      "table_id": null, "expression_tree": "{}", "permissions": "[]", "white_list_user": "[]",
      "create_time": ")" + load_time +
                                R"(", "tree": null, "permission_list": [],
      "ds_name": null, "table_name": null})"));
  // Two separate parses give the same create_time, so the default is one fixed instant rather than
  // a fresh clock reading per call.
  EXPECT_EQ(PermissionDTO::from_json(Json::object()).create_time,
            PermissionDTO::from_json(Json::object()).create_time);

  // The single empty object in permissions must render exactly like the default record above, so
  // nested records take the same defaults as top-level ones.
  const Json group = RuleDTO::from_json(Json::parse(R"({"permissions": [{}]})")).to_json();
  EXPECT_EQ(group.at("enable"), true);
  EXPECT_EQ(group.at("name"), "");
  EXPECT_EQ(group.at("user_list"), "[]");
  EXPECT_EQ(group.at("users"), Json::array());
  EXPECT_EQ(group.at("permissions")[0], record);
}

// Each input field checks one conversion: a numeric string and a whole float become integers, the
// string "no" reads as false, null for white_list_user reads as false, and unknown keys are
// dropped.
TEST(PermissionModels, ValuesAreConvertedNestedModelsReadAndUntypedListsKept) {
  const Json in = Json::parse(R"({
      "id": "12", "ds_id": 3.0, "enable": "no", "white_list_user": null, "unknown": 1,
      "create_time": "2026-03-04 05:06:07.25",
      "tree": {"logic": "or", "items": [{"sub_tree": "kept as it came"}], "extra": 1},
      "permission_list": [{"field_id": "9"}]})");
  const PermissionDTO record = PermissionDTO::from_json(in);
  EXPECT_EQ(record.id, 12);
  EXPECT_EQ(record.ds_id, 3);
  EXPECT_FALSE(record.enable);
  EXPECT_FALSE(record.white_list_user);
  const Json out = record.to_json();
  EXPECT_FALSE(out.contains("unknown"));
  // The fraction .25 is padded to six digits and the space separator becomes T.
  EXPECT_EQ(out.at("create_time"), "2026-03-04T05:06:07.250000");
  // The tree's "extra" key is dropped, while its items list keeps the string entry untouched
  // because item contents are not typed.
  EXPECT_EQ(out.at("tree"),
            Json::parse(R"({"logic":"or","items":[{"sub_tree":"kept as it came"}]})"));
  // The nested item's "9" is converted to 9, and its missing enable takes the default true.
  EXPECT_EQ(out.at("permission_list"), Json::parse(R"([{"field_id":9,"enable":true}])"));

  // A sub_tree object without items gains an empty items list, and enum_value defaults to an empty
  // array.
  const Json item =
      RowPermissionItem::from_json(Json::parse(R"({"sub_tree": {"logic": "and"}})")).to_json();
  EXPECT_EQ(item.at("sub_tree"), Json::parse(R"({"logic":"and","items":[]})"));
  EXPECT_EQ(item.at("enum_value"), Json::array());
}

TEST(PermissionModels, ValuesThatDoNotConvertAreValidationErrors) {
  // Each entry breaks one rule: a fractional or partly numeric id, an id above the largest signed
  // 64-bit integer, a non-boolean number for enable, a non-string or null type, an impossible
  // calendar day, year zero, a boolean time, a list where the tree object belongs, and a number
  // inside permission_list.
  const char* bad[] = {
      R"({"id": 1.5})",
      R"({"id": "12a"})",
      R"({"id": 9223372036854775808})",
      R"({"enable": 2})",
      R"({"type": 5})",
      R"({"type": null})",
      R"({"create_time": "2026-02-30T00:00:00"})",
      R"({"create_time": "0000-01-01T00:00:00"})",
      R"({"create_time": true})",
      R"({"tree": []})",
      R"({"permission_list": [1]})",
  };
  for (const char* text : bad) {
    // Streaming the text into the assertion names the failing input in the report.
    EXPECT_THROW(PermissionDTO::from_json(Json::parse(text)), velmo::ValidationError) << text;
  }
  EXPECT_THROW(RuleDTO::from_json(Json::parse(R"({"users": {}})")), velmo::ValidationError);
  // A top-level array is refused too, not only a malformed field.
  EXPECT_THROW(RuleDTO::from_json(Json::array()), velmo::ValidationError);
}

// Browsers send date-times with a zone, or as a number: rule groups, their
// records and prompts take the same forms, and drop the zone alike.
TEST(PermissionModels, DateTimesTakeTheFormsThatPromptsTake) {
  // Zone offsets are dropped, not applied, so 10:00+08:00 still reads 10:00. Fractions longer than
  // six digits are cut, not rounded, so 1234567 gives 123456. Numbers count seconds, or
  // milliseconds when large: 1797242400000 is the 1797242400 case times 1000 and reads the same.
  const struct {
    Json sent;
    const char* read;  // nullptr: refused
  } cases[] = {
      {"2026-12-14T10:00:00", "2026-12-14T10:00:00"},
      {"2026-12-14 10:00:00", "2026-12-14T10:00:00"},
      {"2026-12-14T10:00:00Z", "2026-12-14T10:00:00"},
      {"2026-12-14T10:00:00.25+08:00", "2026-12-14T10:00:00.250000"},
      {"2026-12-14T10:00:00.1234567-05:30", "2026-12-14T10:00:00.123456"},
      {"2026-12-14T10:00:00+08", nullptr},
      {"2026-12-14T10:00:00 Z", nullptr},
      {"2026-12-14T10:00:00+24:00", nullptr},
      {"2026-12-14T10:00:00Z+08:00", nullptr},
      {"2026-12-14T10:00:00.Z", nullptr},
      {"2026-02-30T10:00:00Z", nullptr},
      {0, "1970-01-01T00:00:00"},
      {1797242400, "2026-12-14T10:00:00"},
      {1797242400.5, "2026-12-14T10:00:00.500000"},
      {1797242400000, "2026-12-14T10:00:00"},  // milliseconds, as Date.now() gives them
      {-62135596800000, "0001-01-01T00:00:00"},
      {-62135596800001, nullptr},  // year 0
      {1e15, nullptr},             // milliseconds past the year 9999
      {true, nullptr},
  };
  for (const auto& c : cases) {
    // The trace labels any failure with the sent value, which the loop would otherwise not show.
    SCOPED_TRACE(c.sent.dump());
    const Json body = {{"create_time", c.sent}};
    // A refused value must fail in all three models, and continue skips the success checks.
    if (c.read == nullptr) {
      EXPECT_THROW(RuleDTO::from_json(body), velmo::ValidationError);
      EXPECT_THROW(PermissionDTO::from_json(body), velmo::ValidationError);
      EXPECT_THROW(HintbookInfo::from_json(body), velmo::ValidationError);
      continue;
    }
    EXPECT_EQ(RuleDTO::from_json(body).to_json().at("create_time"), c.read);
    EXPECT_EQ(PermissionDTO::from_json(body).to_json().at("create_time"), c.read);
    // Prompts keep whole seconds.
    EXPECT_EQ(HintbookInfo::from_json(body).to_json().at("create_time"),
              std::string(c.read).substr(0, 19));
  }
}

// Stored text with a space separator reads back with T. A fraction is padded to microseconds,
// while a whole-second value prints with no fraction.
TEST(PermissionModels, StoredTimestampsReadBackToTheMicrosecond) {
  EXPECT_EQ(to_iso(from_sql_text("2026-12-14 17:24:46.5")), "2026-12-14T17:24:46.500000");
  EXPECT_EQ(to_iso(from_sql_text("2026-12-14 17:24:46")), "2026-12-14T17:24:46");
  // A day-first layout raises RuntimeError, not the ValidationError that the JSON models raise.
  EXPECT_THROW(from_sql_text("14.12.2026 17:24:46"), velmo::RuntimeError);
}

// Every field present in both types is copied, empty ones included, so the oid set on the row is
// overwritten by the rule's none. The copy is deep, so renaming the rule afterwards leaves the
// row's name as it was.
TEST(DeepcopyIgnoreExtra, CopiesSharedFieldsWholeAndLeavesTheRestAlone) {
  RuleDTO rule = RuleDTO::from_json(
      Json::parse(R"({"id": 4, "name": "g", "users": [1], "permissions": [{}]})"));
  Guardset row;
  row.oid = 7;
  deepcopy_ignore_extra(rule, row);
  EXPECT_EQ(row.id, 4);
  EXPECT_EQ(row.name, "g");
  EXPECT_EQ(row.oid, std::nullopt);  // shared: the rule's none
  rule.name = "changed";
  EXPECT_EQ(row.name, "g");

  // In the other direction, a field that only the destination has, such as ds_name, keeps its
  // value, while type takes the stored row's none.
  Rowguard stored;
  stored.id = 8;
  stored.expression_tree = "{\"logic\":\"and\"}";
  PermissionDTO record;
  record.ds_name = "kept";
  deepcopy_ignore_extra(stored, record);
  EXPECT_EQ(record.id, 8);
  EXPECT_EQ(record.expression_tree, stored.expression_tree);
  EXPECT_EQ(record.type, std::nullopt);  // the stored row's none
  EXPECT_EQ(record.ds_name, "kept");     // no such field in Rowguard
}

}  // namespace
