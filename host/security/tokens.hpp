// Host access tokens: JWTs signed with HS256 under settings().SECRET_KEY, and
// the current user that a valid bearer token stands for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace velmo::db {
class Session;
}

namespace velmo::security {

// What a route handler learns of the caller (CurrentUser).
struct CurrentUser {
  std::int64_t id = 0;
  std::string account;
  std::string name;
  std::optional<std::int64_t> oid;  // the current workspace; none when the user has none
  int status = 0;                   // 1: enabled
  bool is_admin = false;            // may change the system's settings
  std::string email;
  int origin = 0;                      // 0: a local account; else an identity-provider origin
  std::int64_t create_time = 0;        // epoch milliseconds
  std::vector<std::int64_t> oid_list;  // the workspaces the user belongs to, ascending
};

// The answer of a login.
struct Token {
  std::string access_token;
  std::string token_type = "bearer";
  Json platform_info;  // null when absent

  Json to_json() const;
};

// Signs `claims` (a user's dictionary form: "id", "account", "oid", ...) with
// HS256 under settings().SECRET_KEY and an "exp" `expires_delta` from now
// (replacing any "exp" in `claims`). Throws TypeError when `claims` is not a
// dictionary, RuntimeError when SECRET_KEY is empty or signing fails.
std::string create_access_token(const Json& claims, std::chrono::minutes expires_delta);

// Checks an "Authorization" header value ("Bearer <jwt>", scheme in any case):
// an HS256 signature under SECRET_KEY (no other algorithm), an "exp" in the
// future, an integer "id", and that this user still exists (read through
// db::open_session) and is enabled. Otherwise throws HttpError 401 with one of
// "Not authenticated" (no bearer header), "Invalid token", "Token has
// expired", "User not found", "User is disabled"; never with the token.
// Throws RuntimeError when SECRET_KEY is empty.
// The user and its workspaces are read, as they stand now, through the
// session that `session` gives (the request's own), asked for only once the
// token itself holds.
CurrentUser authenticate_bearer(std::string_view authorization_header,
                                const std::function<db::Session&()>& session);

}  // namespace velmo::security
