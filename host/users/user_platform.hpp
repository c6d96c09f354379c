// Links between an external account of an identity provider and a host user
// (UserPlatformModel, table sys_user_platform). Several rows may link the same
// (origin, platform_uid); readers take the first, by id. A link may name a
// user that no longer exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/db/session.hpp"

namespace velmo::users {

struct UserPlatformModel {
  std::int64_t id = 0;       // set by add_user_platform
  int origin = 0;            // the identity-provider origin number
  std::string platform_uid;  // the external account
  std::int64_t uid = 0;      // the host user's id
};

// The first link of this origin and external account, or none.
std::optional<UserPlatformModel> get_user_platform(db::Session& session, int origin,
                                                   std::string_view platform_uid);

// Inserts `link` (its id is ignored) and refreshes `link` from the stored row.
// Commits only if the session has no open transaction (autocommit).
void add_user_platform(db::Session& session, UserPlatformModel& link);

}  // namespace velmo::users
