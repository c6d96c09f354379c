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
  int enable = 0;
  // CASE turns PostgreSQL's boolean and SQLite's 0/1 into the same integer.
  session.sql() << "SELECT id, name, config, CASE WHEN enable THEN 1 ELSE 0 END, create_time "
                   "FROM sys_authentication WHERE id = :id",
      soci::use(id, "id"), soci::into(row.id), soci::into(row.name), soci::into(row.config),
      soci::into(enable), soci::into(row.create_time);
  if (!session.sql().got_data()) return std::nullopt;
  row.enable = enable != 0;
  return row;
}

void save_authentication(db::Session& session, const AuthenticationModel& row) {
  const long long id = row.id;
  const long long create_time = row.create_time != 0
                                    ? row.create_time
                                    : std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
  // PostgreSQL reads the bound text "1"/"0" as a boolean; SQLite stores it as is.
  const int enable = row.enable ? 1 : 0;
  session.sql() << "INSERT INTO sys_authentication (id, name, config, enable, create_time) "
                   "VALUES (:id, :name, :config, :enable, :create_time) "
                   "ON CONFLICT (id) DO UPDATE SET name = excluded.name, "
                   "config = excluded.config, enable = excluded.enable",
      soci::use(id, "id"), soci::use(row.name, "name"), soci::use(row.config, "config"),
      soci::use(enable, "enable"), soci::use(create_time, "create_time");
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
  if (auto data = body.find("data"); data != body.end() && !data->is_null()) {
    if (!data->is_string()) throw ValidationError("data: a text is required");
    out.data = data->get<std::string>();
  }
  return out;
}

}  // namespace velmo::users
