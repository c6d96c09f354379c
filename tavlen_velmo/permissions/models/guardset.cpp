/*
 * Converts rule groups between JSON and their models: a stored Guardset row is written out column
 * by column, and a RuleDTO is read from a request body, each nested permission record through
 * PermissionDTO, then written back as the Guardset columns plus `permissions` and `users`.
 */
#include "tavlen_velmo/permissions/models/guardset.hpp"

#include "tavlen_velmo/permissions/utils/utils.hpp"

namespace tavlen_velmo::permissions::models::guardset {
namespace {

using record::optional_json;
using record::Reader;

}  // namespace

velmo::Json Guardset::to_json() const {
  return velmo::Json{{"id", optional_json(id)},
                     {"oid", optional_json(oid)},
                     {"enable", enable},
                     {"name", optional_json(name)},
                     {"description", optional_json(description)},
                     {"permission_list", optional_json(permission_list)},
                     {"user_list", optional_json(user_list)},
                     {"white_list_user", optional_json(white_list_user)},
                     {"create_time", optional_json(create_time)}};
}

RuleDTO RuleDTO::from_json(const velmo::Json& object) {
  // The empty path makes a body that is no object fail as "body", and gives each key's error its
  // bare name.
  const Reader in(object, "");
  RuleDTO out;
  in.integer("id", out.id);
  in.integer("oid", out.oid);
  in.boolean("enable", out.enable);
  in.text("name", out.name, false);
  in.text("description", out.description, false);
  in.text("permission_list", out.permission_list, false);
  in.text("user_list", out.user_list, false);
  in.text("white_list_user", out.white_list_user, false);
  in.date_time("create_time", out.create_time);
  // A present null fails here too, since it is no array; element i is read under the path
  // "permissions.i", so a bad third record reports "permissions.2".
  if (const velmo::Json* records = in.find("permissions")) {
    if (!records->is_array()) in.fail("permissions", "a list is required");
    out.permissions.reserve(records->size());
    for (std::size_t i = 0; i < records->size(); ++i) {
      out.permissions.push_back(rowguard::PermissionDTO::from_json(
          (*records)[i], in.path_of("permissions") + "." + std::to_string(i)));
    }
  }
  in.any_list("users", out.users);
  return out;
}

velmo::Json RuleDTO::to_json() const {
  velmo::Json records = velmo::Json::array();
  for (const auto& record : permissions) records.push_back(record.to_json());
  Guardset columns;
  // The columns pass through a Guardset so that they come out exactly as Guardset::to_json writes
  // them; the two extra members are added afterwards.
  utils::deepcopy_ignore_extra(*this, columns);
  velmo::Json out = columns.to_json();
  out["permissions"] = std::move(records);
  out["users"] = users;
  return out;
}

}  // namespace tavlen_velmo::permissions::models::guardset
