/*
 * Reads and writes identity-provider settings rows of sys_authentication through SOCI, and turns a
 * logout request body into a LogoutSchema. Both statements bind or fill a whole
 * AuthenticationModel through the type_conversion specialisation at the end, which matches columns
 * by name, so the column names in the SQL must stay those used in from_base and to_base. from_json
 * checks each member's kind and range before converting it and throws ValidationError otherwise.
 */
#include "host/users/authentication.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include <soci/soci.h>

#include "host/db/row.hpp"
#include "host/errors.hpp"

namespace velmo::users {

std::optional<AuthenticationModel> get_authentication(db::Session& session, std::int64_t id) {
  AuthenticationModel row;
  // CASE turns PostgreSQL's boolean and SQLite's 0/1 into the same integer.
  session.sql() << "SELECT id, name, config, CASE WHEN enable THEN 1 ELSE 0 END AS enable, "
                   "create_time FROM sys_authentication WHERE id = :id",
      soci::use(id, "id"), soci::into(row);
  // No row with that id leaves got_data false, and the caller gets none rather than a
  // default-filled row.
  if (!session.sql().got_data()) return std::nullopt;
  return row;
}

void save_authentication(db::Session& session, const AuthenticationModel& row) {
  // The creation time is stamped here only when the caller left it at zero, so a new row gets the
  // moment of its first save.
  const AuthenticationModel stored = [&row] {
    AuthenticationModel out = row;
    if (out.create_time == 0) {
      out.create_time = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    }
    return out;
  }();
  // create_time is not in the SET list, so updating an existing row keeps its first creation time
  // whatever the caller passes.
  session.sql() << "INSERT INTO sys_authentication (id, name, config, enable, create_time) "
                   "VALUES (:id, :name, :config, :enable, :create_time) "
                   "ON CONFLICT (id) DO UPDATE SET name = excluded.name, "
                   "config = excluded.config, enable = excluded.enable",
      soci::use(stored);
}

LogoutSchema LogoutSchema::from_json(const Json& body) {
  if (!body.is_object()) throw ValidationError("the logout body must be a JSON object");
  LogoutSchema out;
  if (auto origin = body.find("origin"); origin != body.end() && !origin->is_null()) {
    if (!origin->is_number_integer()) throw ValidationError("origin: an integer is required");
    // Read as it stands: a wider number must not wrap onto another origin.
    const bool in_range =
        origin->is_number_unsigned()
            ? origin->get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<int>::max()}
            : origin->get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                  origin->get<std::int64_t>() <= std::numeric_limits<int>::max();
    if (!in_range) throw ValidationError("origin: out of range");
    out.origin = origin->get<int>();
  }
  // An absent or null data leaves data as none; an empty string gives an empty text, not none.
  if (auto data = body.find("data"); data != body.end() && !data->is_null()) {
    if (!data->is_string()) throw ValidationError("data: a text is required");
    out.data = data->get<std::string>();
  }
  return out;
}

}  // namespace velmo::users

namespace soci {

void type_conversion<velmo::users::AuthenticationModel>::from_base(
    const values& row, indicator, velmo::users::AuthenticationModel& out) {
  velmo::db::Columns columns(row);
  // NULL id, name or create_time read as 0 or "", while a NULL config stays none.
  out.id = columns.integer("id").value_or(0);
  out.name = columns.text("name").value_or("");
  out.config = columns.text("config");
  // The integer comes from the CASE in get_authentication, so any non-zero value counts as
  // enabled.
  out.enable = columns.integer("enable").value_or(0) != 0;
  out.create_time = columns.integer("create_time").value_or(0);
}

void type_conversion<velmo::users::AuthenticationModel>::to_base(
    const velmo::users::AuthenticationModel& in, values& row, indicator& ind) {
  row.set("id", static_cast<long long>(in.id));
  row.set("name", in.name);
  row.set("config", in.config);
  // PostgreSQL reads the bound text "1"/"0" as a boolean; SQLite stores it as is.
  row.set("enable", in.enable ? 1 : 0);
  row.set("create_time", static_cast<long long>(in.create_time));
  ind = i_ok;
}

}  // namespace soci
