/*
 * Reads and writes rows of sys_user_platform through the session's SOCI connection. The lookup
 * returns the lowest-id row that matches both origin and external account. The insert lets the
 * database assign the id and copies only that id back into the caller's model.
 */
#include "host/users/user_platform.hpp"

#include <soci/soci.h>

namespace velmo::users {

std::optional<UserPlatformModel> get_user_platform(db::Session& session, int origin,
                                                   std::string_view platform_uid) {
  const std::string uid_text(platform_uid);
  UserPlatformModel link;
  // The ids are bound to long long locals and copied into the model's fields after the query.
  long long id = 0;
  long long uid = 0;
  session.sql() << "SELECT id, origin, platform_uid, uid FROM sys_user_platform "
                   "WHERE origin = :origin AND platform_uid = :platform_uid ORDER BY id LIMIT 1",
      soci::use(origin, "origin"), soci::use(uid_text, "platform_uid"), soci::into(id),
      soci::into(link.origin), soci::into(link.platform_uid), soci::into(uid);
  // When no row matches, got_data is false and the partly filled model is dropped.
  if (!session.sql().got_data()) return std::nullopt;
  link.id = id;
  link.uid = uid;
  return link;
}

void add_user_platform(db::Session& session, UserPlatformModel& link) {
  const long long uid = link.uid;
  long long id = 0;
  session.sql() << "INSERT INTO sys_user_platform (origin, platform_uid, uid) "
                   "VALUES (:origin, :platform_uid, :uid) RETURNING id",
      soci::use(link.origin, "origin"), soci::use(link.platform_uid, "platform_uid"),
      soci::use(uid, "uid"), soci::into(id);
  // The id comes from the RETURNING clause of the same statement.
  link.id = id;
}

}  // namespace velmo::users
