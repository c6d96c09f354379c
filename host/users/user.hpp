// The host's user store: host users (table sys_user) with their workspace
// memberships (sys_user_ws). Functions take the caller's Session and use
// bound parameters only. Not thread-safe beyond what a Session is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/db/row.hpp"
#include "host/db/session.hpp"
#include "host/i18n/trans.hpp"
#include "host/json.hpp"
#include "host/users/user_platform.hpp"

namespace velmo::users {

inline constexpr int kStatusEnabled = 1;
inline constexpr int kStatusDisabled = 0;

// A new user, as the caller describes it (UserCreator).
struct UserCreator {
  std::string account;
  std::string name;
  std::string email;
  int status = kStatusEnabled;
  int origin = 0;                       // 0: a local account; else an identity-provider origin
  bool is_admin = false;                // administrator rights
  std::optional<std::int64_t> oid;      // the current workspace; none: no workspace
  std::vector<std::int64_t> oid_list;   // workspaces the user belongs to
  std::optional<std::string> password;  // plain text, hashed before it is stored; none: no
                                        // password login
};

// A stored user (UserModel). The password hash never leaves the store.
struct UserModel {
  std::int64_t id = 0;
  std::string account;
  std::string name;
  std::string email;
  std::optional<std::int64_t> oid;  // none or 0: no current workspace
  int status = kStatusEnabled;
  int origin = 0;
  std::int64_t create_time = 0;  // epoch milliseconds
  bool is_admin = false;         // not among the token claims: rights are read per request

  // {"id", "account", "name", "email", "oid" (null when none), "status",
  // "origin", "create_time"}: the claims of the user's access tokens.
  Json to_dict() const;
};

// Creates the user and its memberships (`oid_list`, plus `oid` when set) and
// commits them, joining the session's open transaction if there is one.
// An account that already exists, or an empty account, is refused with
// HttpError 400 and a translated text; nothing is written then. Other
// database failures propagate.
// REQUIRES: in a co_await expression, `creator` is a named object, not a
// braced temporary: GCC 12 destroys such a temporary twice (see
// host/coro_guard.hpp).
boost::asio::awaitable<void> user_create(db::Session& session, const UserCreator& creator,
                                         const i18n::Trans& trans);

// user_create for the first login of an external account of an identity
// provider: creates the user and its link from (creator.origin, platform_uid)
// in one transaction, so that nobody sees the one without the other, and
// answers the link. Logins of one external account that arrive together make
// one user and one link: when the link exists, or the account was taken by a
// login that linked it, nothing is written and that link is answered (whom it
// names is for the caller to check). An empty account, and an account taken
// without a link of this origin and external account, are refused as by
// user_create. Other database failures propagate. Joins the session's open
// transaction, if any, and leaves committing it to its owner.
// REQUIRES: as for user_create.
boost::asio::awaitable<UserPlatformModel> user_create_linked(db::Session& session,
                                                             const UserCreator& creator,
                                                             std::string_view platform_uid,
                                                             const i18n::Trans& trans);

// The same work as user_create without the coroutine; the id of the new
// user, or none when the account is taken.
std::optional<std::int64_t> insert_user(db::Session& session, const UserCreator& creator);

std::optional<UserModel> get_user_by_account(db::Session& session, std::string_view account);
std::optional<UserModel> get_user_by_id(db::Session& session, std::int64_t id);

// A user with the workspaces it belongs to (ascending), read with one
// statement: what the check of an access token needs on every request.
struct UserWithWorkspaces {
  UserModel user;
  std::vector<std::int64_t> oid_list;
};
std::optional<UserWithWorkspaces> get_user_with_workspaces(db::Session& session, std::int64_t id);

// The workspaces the user belongs to, in ascending order.
std::vector<std::int64_t> get_user_workspaces(db::Session& session, std::int64_t uid);

// A user with its stored password hash (none: no password login), for the
// login route only.
struct UserCredentials {
  UserModel user;
  std::optional<std::string> password_hash;
};
std::optional<UserCredentials> get_user_credentials(db::Session& session, std::string_view account);

// Creates the first administrator, account "admin" in workspace 1, when no
// user "admin" exists. Its password is `password`, or a generated one. Answers
// the generated password (to be shown once), or none when nothing was created
// or the password was given.
std::optional<std::string> ensure_first_admin(db::Session& session,
                                              const std::optional<std::string>& password);

}  // namespace velmo::users

namespace soci {

// A user row by column name: the columns of UserModel, `is_admin` as an
// integer (0 or 1), and `password` the hash. Read only: a new user is written
// from its UserCreator.
template <>
struct type_conversion<velmo::users::UserCredentials> {
  using base_type = values;
  static void from_base(const values& row, indicator, velmo::users::UserCredentials& out);
};

// The same columns and `workspaces`, the user's workspace ids as one text
// "3,1" (in any order), NULL for none.
template <>
struct type_conversion<velmo::users::UserWithWorkspaces> {
  using base_type = values;
  static void from_base(const values& row, indicator, velmo::users::UserWithWorkspaces& out);
};

}  // namespace soci
