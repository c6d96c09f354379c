// Permission records: the table "rowguard" (one row filter or column mask on
// one table of one datasource) and the transfer models in which the rule-group
// interface exchanges them. Declarations only.
//
// The filter tree, the column switches and the white list are kept as JSON
// text and stored as the client sends them; nothing here evaluates them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/json.hpp"
#include "tavlen_velmo/permissions/models/record.hpp"

namespace tavlen_velmo::permissions::models::rowguard {

using record::DateTime;
using record::Field;

// How deep, in objects and arrays, a stored JSON text may nest: as deep as a
// request body may, so that the read-out's recursive walks stay on the stack.
inline constexpr int kMaxStoredTextDepth = 256;

// A row of "rowguard". Every column may be none on a row that is being built;
// `enable` is true unless set.
struct Rowguard {
  std::optional<std::int64_t> id;  // assigned by the database
  std::optional<std::string> name;
  bool enable = true;
  std::optional<std::string> auth_target_type;
  std::optional<std::int64_t> auth_target_id;
  std::optional<std::string> type;
  std::optional<std::int64_t> ds_id;     // core_datasource.id
  std::optional<std::int64_t> table_id;  // core_table.id
  std::optional<std::string> expression_tree;
  std::optional<std::string> permissions;
  std::optional<std::string> white_list_user;
  std::optional<DateTime> create_time;

  static constexpr auto fields() {
    return std::tuple{Field{"id", &Rowguard::id},
                      Field{"name", &Rowguard::name},
                      Field{"enable", &Rowguard::enable},
                      Field{"auth_target_type", &Rowguard::auth_target_type},
                      Field{"auth_target_id", &Rowguard::auth_target_id},
                      Field{"type", &Rowguard::type},
                      Field{"ds_id", &Rowguard::ds_id},
                      Field{"table_id", &Rowguard::table_id},
                      Field{"expression_tree", &Rowguard::expression_tree},
                      Field{"permissions", &Rowguard::permissions},
                      Field{"white_list_user", &Rowguard::white_list_user},
                      Field{"create_time", &Rowguard::create_time}};
  }
};

// One row-filter tree. `items` is kept as it comes, even where an element has
// the form of a RowPermissionItem.
struct PermissionTree {
  std::string logic;
  velmo::Json items = velmo::Json::array();

  static PermissionTree from_json(const velmo::Json& object, const std::string& path = "");
  velmo::Json to_json() const;
};

// One condition of a row filter; `sub_tree` nests a further tree.
struct RowPermissionItem {
  std::string type;
  std::optional<std::int64_t> field_id;
  std::string filter_type;
  std::string term;
  std::string value;
  std::vector<std::string> enum_value;
  std::optional<PermissionTree> sub_tree;

  static RowPermissionItem from_json(const velmo::Json& object, const std::string& path = "");
  velmo::Json to_json() const;
};

// One column switch.
struct ColumnPermissionItem {
  std::optional<std::int64_t> field_id;
  bool enable = true;

  static ColumnPermissionItem from_json(const velmo::Json& object, const std::string& path = "");
  velmo::Json to_json() const;
};

// A permission record as the rule-group interface exchanges it. The first
// twelve fields carry the Rowguard columns; those whose type is not
// "or none" refuse null when read from JSON, and are none only when copied
// from a stored row that holds NULL. `tree` and `permission_list` hold the
// parsed forms of `expression_tree` and `permissions`: validated
// (PermissionTree, list of ColumnPermissionItem) when read from JSON, as
// parsed when the read-out fills them from a stored row.
struct PermissionDTO {
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  bool enable = true;
  std::optional<std::string> auth_target_type = "user";
  std::optional<std::int64_t> auth_target_id;
  std::optional<std::string> type = "row";
  std::optional<std::int64_t> ds_id;
  std::optional<std::int64_t> table_id;
  std::optional<std::string> expression_tree = "{}";
  std::optional<std::string> permissions = "[]";
  std::optional<std::string> white_list_user = "[]";
  std::optional<DateTime> create_time = record::load_time();
  velmo::Json tree;  // null: none
  velmo::Json permission_list = velmo::Json::array();
  std::optional<std::string> ds_name;
  std::optional<std::string> table_name;

  static PermissionDTO from_json(const velmo::Json& object, const std::string& path = "");
  velmo::Json to_json() const;

  // The texts that the read-out parses, checked before they are stored:
  // `expression_tree` must be the JSON text of a PermissionTree (or null),
  // `permissions` that of a list of ColumnPermissionItem, neither nested
  // deeper than kMaxStoredTextDepth. Throws ValidationError naming
  // `path` + the field ("permissions.0" -> "permissions.0.expression_tree").
  void check_stored_texts(const std::string& path) const;

  static constexpr auto fields() {
    return std::tuple{Field{"id", &PermissionDTO::id},
                      Field{"name", &PermissionDTO::name},
                      Field{"enable", &PermissionDTO::enable},
                      Field{"auth_target_type", &PermissionDTO::auth_target_type},
                      Field{"auth_target_id", &PermissionDTO::auth_target_id},
                      Field{"type", &PermissionDTO::type},
                      Field{"ds_id", &PermissionDTO::ds_id},
                      Field{"table_id", &PermissionDTO::table_id},
                      Field{"expression_tree", &PermissionDTO::expression_tree},
                      Field{"permissions", &PermissionDTO::permissions},
                      Field{"white_list_user", &PermissionDTO::white_list_user},
                      Field{"create_time", &PermissionDTO::create_time},
                      Field{"tree", &PermissionDTO::tree},
                      Field{"permission_list", &PermissionDTO::permission_list},
                      Field{"ds_name", &PermissionDTO::ds_name},
                      Field{"table_name", &PermissionDTO::table_name}};
  }
};

}  // namespace tavlen_velmo::permissions::models::rowguard

namespace soci {

template <>
struct type_conversion<tavlen_velmo::permissions::models::rowguard::Rowguard>
    : tavlen_velmo::permissions::models::record::TableRowConversion<
          tavlen_velmo::permissions::models::rowguard::Rowguard> {};

}  // namespace soci
