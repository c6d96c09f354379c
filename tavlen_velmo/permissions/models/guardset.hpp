// Rule groups: the table "guardset" (a named, switchable group of permission
// records assigned to users of one workspace) and the transfer model RuleDTO
// in which the rule-group interface receives and returns groups.
// Declarations only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/json.hpp"
#include "tavlen_velmo/permissions/models/record.hpp"
#include "tavlen_velmo/permissions/models/rowguard.hpp"

namespace tavlen_velmo::permissions::models::guardset {

using record::DateTime;
using record::Field;

// A row of "guardset". `permission_list` and `user_list` are JSON array texts
// of the group's record ids and user ids.
struct Guardset {
  std::optional<std::int64_t> id;   // assigned by the database (32 bits)
  std::optional<std::int64_t> oid;  // the owning workspace
  bool enable = true;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> permission_list;
  std::optional<std::string> user_list;
  std::optional<std::string> white_list_user;
  std::optional<DateTime> create_time;

  // Every column, none as null, the time as ISO 8601 text.
  velmo::Json to_json() const;

  static constexpr auto fields() {
    return std::tuple{Field{"id", &Guardset::id},
                      Field{"oid", &Guardset::oid},
                      Field{"enable", &Guardset::enable},
                      Field{"name", &Guardset::name},
                      Field{"description", &Guardset::description},
                      Field{"permission_list", &Guardset::permission_list},
                      Field{"user_list", &Guardset::user_list},
                      Field{"white_list_user", &Guardset::white_list_user},
                      Field{"create_time", &Guardset::create_time}};
  }
};

// A rule group as the interface exchanges it: the nine Guardset columns, its
// records and its users. As in PermissionDTO, the columns whose type is not
// "or none" refuse null when read from JSON. `users` is a JSON array whose
// elements are kept as they come.
struct RuleDTO {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> oid;
  bool enable = true;
  std::optional<std::string> name = "";
  std::optional<std::string> description = "";
  std::optional<std::string> permission_list = "[]";
  std::optional<std::string> user_list = "[]";
  std::optional<std::string> white_list_user = "[]";
  std::optional<DateTime> create_time = record::load_time();
  std::vector<rowguard::PermissionDTO> permissions;
  velmo::Json users = velmo::Json::array();

  // ValidationError (HTTP 422) with the path of the first value that does not fit.
  static RuleDTO from_json(const velmo::Json& object);
  velmo::Json to_json() const;

  static constexpr auto fields() {
    return std::tuple{Field{"id", &RuleDTO::id},
                      Field{"oid", &RuleDTO::oid},
                      Field{"enable", &RuleDTO::enable},
                      Field{"name", &RuleDTO::name},
                      Field{"description", &RuleDTO::description},
                      Field{"permission_list", &RuleDTO::permission_list},
                      Field{"user_list", &RuleDTO::user_list},
                      Field{"white_list_user", &RuleDTO::white_list_user},
                      Field{"create_time", &RuleDTO::create_time},
                      Field{"permissions", &RuleDTO::permissions},
                      Field{"users", &RuleDTO::users}};
  }
};

}  // namespace tavlen_velmo::permissions::models::guardset

namespace soci {

template <>
struct type_conversion<tavlen_velmo::permissions::models::guardset::Guardset>
    : tavlen_velmo::permissions::models::record::TableRowConversion<
          tavlen_velmo::permissions::models::guardset::Guardset> {};

}  // namespace soci
