// The stored identity-provider settings (AuthenticationModel, table
// sys_authentication): one row per identity provider, keyed by its origin
// number, with the administrator's settings dictionary as JSON text. Also the
// body of an identity-provider logout (LogoutSchema).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/db/row.hpp"
#include "host/db/session.hpp"
#include "host/json.hpp"

namespace velmo::users {

struct AuthenticationModel {
  std::int64_t id = 0;                // the origin number
  std::string name;                   // the origin's name ("cas", "oidc", ...)
  std::optional<std::string> config;  // the settings dictionary as JSON text
  bool enable = false;
  std::int64_t create_time = 0;  // epoch milliseconds
};

}  // namespace velmo::users

namespace soci {

// A settings row by column name, every column written. Integers are bound as
// long long, the type the SQLite backend reads a bound integer back as.
template <>
struct type_conversion<velmo::users::AuthenticationModel> {
  using base_type = values;
  static void from_base(const values& row, indicator, velmo::users::AuthenticationModel& out);
  static void to_base(const velmo::users::AuthenticationModel& in, values& row, indicator& ind);
};

}  // namespace soci

namespace velmo::users {

// The row whose primary key is `id`, or none.
std::optional<AuthenticationModel> get_authentication(db::Session& session, std::int64_t id);

// Inserts the row, or replaces name, config and enable of the row with its id.
// Commits only if the session has no open transaction (autocommit).
void save_authentication(db::Session& session, const AuthenticationModel& row);

// The logout request of a browser: the origin number and the token data that
// the login handed out, as JSON text (may be empty or none).
struct LogoutSchema {
  int origin = 0;
  std::optional<std::string> data;

  // Reads {"origin": int, "data": text or null}; throws ValidationError (422)
  // when the body is not an object or a member has the wrong kind.
  static LogoutSchema from_json(const Json& body);
};

}  // namespace velmo::users
