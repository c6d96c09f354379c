// The permission transfer models as validated records, and the copy between
// models that share fields by name.
#include <string>

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "tavlen_velmo/permissions/models/guardset.hpp"
#include "tavlen_velmo/permissions/models/rowguard.hpp"
#include "tavlen_velmo/permissions/utils/utils.hpp"

namespace {

using tavlen_velmo::permissions::models::guardset::Guardset;
using tavlen_velmo::permissions::models::guardset::RuleDTO;
using tavlen_velmo::permissions::models::record::from_sql_text;
using tavlen_velmo::permissions::models::record::to_iso;
using tavlen_velmo::permissions::models::rowguard::PermissionDTO;
using tavlen_velmo::permissions::models::rowguard::Rowguard;
using tavlen_velmo::permissions::models::rowguard::RowPermissionItem;
using tavlen_velmo::permissions::utils::deepcopy_ignore_extra;
using velmo::Json;

TEST(PermissionModels, AnEmptyObjectGivesTheDefaultsAndTheLoadTime) {
  const Json record = PermissionDTO::from_json(Json::object()).to_json();
  const std::string load_time = to_iso(tavlen_velmo::permissions::models::record::load_time());
  EXPECT_EQ(record, Json::parse(R"({"id": null, "name": null, "enable": true,
      "auth_target_type": "user", "auth_target_id": null, "type": "row", "ds_id": null,
      "table_id": null, "expression_tree": "{}", "permissions": "[]", "white_list_user": "[]",
      "create_time": ")" + load_time +
                                R"(", "tree": null, "permission_list": [],
      "ds_name": null, "table_name": null})"));
  EXPECT_EQ(PermissionDTO::from_json(Json::object()).create_time,
            PermissionDTO::from_json(Json::object()).create_time);

  const Json group = RuleDTO::from_json(Json::parse(R"({"permissions": [{}]})")).to_json();
  EXPECT_EQ(group.at("enable"), true);
  EXPECT_EQ(group.at("name"), "");
  EXPECT_EQ(group.at("user_list"), "[]");
  EXPECT_EQ(group.at("users"), Json::array());
  EXPECT_EQ(group.at("permissions")[0], record);
}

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
  EXPECT_EQ(out.at("create_time"), "2026-03-04T05:06:07.250000");
  EXPECT_EQ(out.at("tree"),
            Json::parse(R"({"logic":"or","items":[{"sub_tree":"kept as it came"}]})"));
  EXPECT_EQ(out.at("permission_list"), Json::parse(R"([{"field_id":9,"enable":true}])"));

  const Json item =
      RowPermissionItem::from_json(Json::parse(R"({"sub_tree": {"logic": "and"}})")).to_json();
  EXPECT_EQ(item.at("sub_tree"), Json::parse(R"({"logic":"and","items":[]})"));
  EXPECT_EQ(item.at("enum_value"), Json::array());
}

TEST(PermissionModels, ValuesThatDoNotConvertAreValidationErrors) {
  const char* bad[] = {
      R"({"id": 1.5})",
      R"({"id": "12a"})",
      R"({"id": 9223372036854775808})",
      R"({"enable": 2})",
      R"({"type": 5})",
      R"({"type": null})",
      R"({"create_time": "2026-02-30T00:00:00"})",
      R"({"create_time": "0000-01-01T00:00:00"})",
      R"({"create_time": 0})",
      R"({"tree": []})",
      R"({"permission_list": [1]})",
  };
  for (const char* text : bad) {
    EXPECT_THROW(PermissionDTO::from_json(Json::parse(text)), velmo::ValidationError) << text;
  }
  EXPECT_THROW(RuleDTO::from_json(Json::parse(R"({"users": {}})")), velmo::ValidationError);
  EXPECT_THROW(RuleDTO::from_json(Json::array()), velmo::ValidationError);
}

TEST(PermissionModels, StoredTimestampsReadBackToTheMicrosecond) {
  EXPECT_EQ(to_iso(from_sql_text("2026-12-14 17:24:46.5")), "2026-12-14T17:24:46.500000");
  EXPECT_EQ(to_iso(from_sql_text("2026-12-14 17:24:46")), "2026-12-14T17:24:46");
  EXPECT_THROW(from_sql_text("2026-12-14"), velmo::RuntimeError);
}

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
