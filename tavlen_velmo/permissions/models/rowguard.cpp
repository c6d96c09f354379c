/*
 * Reads permission records and their parts from request JSON and writes them back out.
 * PermissionDTO::from_json normalizes the nested `tree` and `permission_list` by reading each
 * through its model and writing it back, so unknown keys are dropped. check_stored_texts runs the
 * same models over the JSON texts `expression_tree` and `permissions` only to throw
 * ValidationError, with the failing path, before they are stored.
 */
#include "tavlen_velmo/permissions/models/rowguard.hpp"

#include "host/errors.hpp"

namespace tavlen_velmo::permissions::models::rowguard {
namespace {

using record::optional_json;
using record::Reader;

// The JSON value of a text that is to be stored, parsed as the read-out
// parses it.
velmo::Json parse_text(const std::string& text, const std::string& path) {
  // The depth limit and the conversion of UnreadableJsonError into ValidationError (HTTP 422) turn
  // a text the read-out could not parse into a refusal at save time, with its path before the
  // reason.
  try {
    return velmo::parse_json_text(text, kMaxStoredTextDepth);
  } catch (const velmo::UnreadableJsonError& error) {
    throw velmo::ValidationError(path + ": the text " + error.what());
  }
}

}  // namespace

PermissionTree PermissionTree::from_json(const velmo::Json& object, const std::string& path) {
  const Reader in(object, path);
  PermissionTree out;
  in.text("logic", out.logic);
  // The elements of `items` are kept as they come; they are not read as RowPermissionItem.
  in.any_list("items", out.items);
  return out;
}

velmo::Json PermissionTree::to_json() const {
  return velmo::Json{{"logic", logic}, {"items", items}};
}

RowPermissionItem RowPermissionItem::from_json(const velmo::Json& object, const std::string& path) {
  const Reader in(object, path);
  RowPermissionItem out;
  in.text("type", out.type);
  in.integer("field_id", out.field_id);
  in.text("filter_type", out.filter_type);
  in.text("term", out.term);
  in.text("value", out.value);
  in.texts("enum_value", out.enum_value);
  // Null clears the sub-tree; an object is read as a PermissionTree under this item's path plus
  // ".sub_tree".
  if (const velmo::Json* sub_tree = in.find("sub_tree")) {
    if (sub_tree->is_null()) {
      out.sub_tree.reset();
    } else {
      out.sub_tree = PermissionTree::from_json(*sub_tree, in.path_of("sub_tree"));
    }
  }
  return out;
}

velmo::Json RowPermissionItem::to_json() const {
  return velmo::Json{{"type", type},
                     {"field_id", optional_json(field_id)},
                     {"filter_type", filter_type},
                     {"term", term},
                     {"value", value},
                     {"enum_value", enum_value},
                     {"sub_tree", sub_tree ? sub_tree->to_json() : velmo::Json(nullptr)}};
}

ColumnPermissionItem ColumnPermissionItem::from_json(const velmo::Json& object,
                                                     const std::string& path) {
  const Reader in(object, path);
  ColumnPermissionItem out;
  in.integer("field_id", out.field_id);
  in.boolean("enable", out.enable);
  return out;
}

velmo::Json ColumnPermissionItem::to_json() const {
  return velmo::Json{{"field_id", optional_json(field_id)}, {"enable", enable}};
}

PermissionDTO PermissionDTO::from_json(const velmo::Json& object, const std::string& path) {
  const Reader in(object, path);
  PermissionDTO out;
  in.integer("id", out.id);
  // Only `name` and `white_list_user` take null; a null `auth_target_type`, `type`,
  // `expression_tree` or `permissions` fails as "a text is required".
  in.text("name", out.name, true);
  in.boolean("enable", out.enable);
  in.text("auth_target_type", out.auth_target_type, false);
  in.integer("auth_target_id", out.auth_target_id);
  in.text("type", out.type, false);
  in.integer("ds_id", out.ds_id);
  in.integer("table_id", out.table_id);
  in.text("expression_tree", out.expression_tree, false);
  in.text("permissions", out.permissions, false);
  in.text("white_list_user", out.white_list_user, true);
  in.date_time("create_time", out.create_time);
  // A non-null tree is read and written back, so only `logic` and `items` remain: {"logic": "or",
  // "x": 1, "items": []} becomes {"logic": "or", "items": []}.
  if (const velmo::Json* tree = in.find("tree")) {
    out.tree = tree->is_null() ? velmo::Json(nullptr)
                               : PermissionTree::from_json(*tree, in.path_of("tree")).to_json();
  }
  if (const velmo::Json* columns = in.find("permission_list")) {
    // Null fails as well; each element is reduced to its `field_id` and `enable`, and an error
    // names it, as in "permission_list.2".
    if (!columns->is_array()) in.fail("permission_list", "a list is required");
    velmo::Json list = velmo::Json::array();
    for (std::size_t i = 0; i < columns->size(); ++i) {
      const std::string item_path = in.path_of("permission_list") + "." + std::to_string(i);
      list.push_back(ColumnPermissionItem::from_json((*columns)[i], item_path).to_json());
    }
    out.permission_list = std::move(list);
  }
  in.text("ds_name", out.ds_name, true);
  in.text("table_name", out.table_name, true);
  return out;
}

velmo::Json PermissionDTO::to_json() const {
  return velmo::Json{{"id", optional_json(id)},
                     {"name", optional_json(name)},
                     {"enable", enable},
                     {"auth_target_type", optional_json(auth_target_type)},
                     {"auth_target_id", optional_json(auth_target_id)},
                     {"type", optional_json(type)},
                     {"ds_id", optional_json(ds_id)},
                     {"table_id", optional_json(table_id)},
                     {"expression_tree", optional_json(expression_tree)},
                     {"permissions", optional_json(permissions)},
                     {"white_list_user", optional_json(white_list_user)},
                     {"create_time", optional_json(create_time)},
                     {"tree", tree},
                     {"permission_list", permission_list},
                     {"ds_name", optional_json(ds_name)},
                     {"table_name", optional_json(table_name)}};
}

void PermissionDTO::check_stored_texts(const std::string& path) const {
  // An empty path gives bare names; "permissions.0" gives "permissions.0.expression_tree".
  const std::string prefix = path.empty() ? path : path + ".";
  if (expression_tree) {
    const std::string tree_path = prefix + "expression_tree";
    const velmo::Json parsed = parse_text(*expression_tree, tree_path);
    // The text "null" passes without a tree; any other value must be an object that reads as a
    // PermissionTree. The result is discarded: only the throw matters.
    if (!parsed.is_null()) PermissionTree::from_json(parsed, tree_path);
  }
  if (permissions) {
    const std::string columns_path = prefix + "permissions";
    const velmo::Json parsed = parse_text(*permissions, columns_path);
    // The `permissions` text must hold an array, each element an object that reads as a
    // ColumnPermissionItem; the text "[]" passes.
    if (!parsed.is_array()) {
      throw velmo::ValidationError(columns_path + ": the JSON text of a list is required");
    }
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      ColumnPermissionItem::from_json(parsed[i], columns_path + "." + std::to_string(i));
    }
  }
}

}  // namespace tavlen_velmo::permissions::models::rowguard
