#include "host/security/tokens.hpp"

#include <cctype>
#include <cstdlib>
#include <memory>

#include <jwt.h>

#include "host/db/session.hpp"
#include "host/errors.hpp"
#include "host/settings.hpp"
#include "host/users/user.hpp"

namespace velmo::security {
namespace {

// Far above any token this host issues; a larger header is not worth parsing.
constexpr std::size_t kMaxTokenBytes = 8 * 1024;

struct JwtDeleter {
  void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtDeleter>;

struct CharDeleter {
  void operator()(char* text) const { std::free(text); }
};
using CString = std::unique_ptr<char, CharDeleter>;

const std::string& secret_key() {
  const std::string& key = settings().SECRET_KEY;
  if (key.empty()) throw RuntimeError("no secret key is set for signing access tokens");
  return key;
}

[[noreturn]] void unauthorized(const char* reason) { throw HttpError(401, reason); }

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The claims of a token signed with our key under HS256, or a 401.
Json verified_claims(const std::string& token) {
  const std::string& key = secret_key();
  jwt_t* raw = nullptr;
  if (jwt_decode(&raw, token.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                 static_cast<int>(key.size())) != 0) {
    unauthorized("Invalid token");
  }
  const JwtPtr jwt(raw);
  // The library would accept other algorithms the header names; only ours counts.
  if (jwt_get_alg(jwt.get()) != JWT_ALG_HS256) unauthorized("Invalid token");
  const CString grants(jwt_get_grants_json(jwt.get(), nullptr));
  if (!grants) unauthorized("Invalid token");
  Json claims = Json::parse(grants.get(), nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object()) unauthorized("Invalid token");
  return claims;
}

}  // namespace

Json Token::to_json() const {
  return Json{
      {"access_token", access_token}, {"token_type", token_type}, {"platform_info", platform_info}};
}

std::string create_access_token(const Json& claims, std::chrono::minutes expires_delta) {
  if (!claims.is_object()) throw TypeError("access token claims must be a dictionary");
  Json payload = claims;
  payload["exp"] =
      now_seconds() + std::chrono::duration_cast<std::chrono::seconds>(expires_delta).count();
  const std::string& key = secret_key();
  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0) throw RuntimeError("cannot create an access token");
  const JwtPtr jwt(raw);
  if (jwt_add_grants_json(jwt.get(), payload.dump().c_str()) != 0 ||
      jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()),
                  static_cast<int>(key.size())) != 0) {
    throw RuntimeError("cannot sign an access token");
  }
  const CString encoded(jwt_encode_str(jwt.get()));
  if (!encoded) throw RuntimeError("cannot sign an access token");
  return std::string(encoded.get());
}

CurrentUser authenticate_bearer(std::string_view header,
                                const std::function<db::Session&()>& session) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) {
    header.remove_prefix(1);
  }
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) {
    header.remove_suffix(1);
  }
  if (header.empty()) unauthorized("Not authenticated");
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size()) unauthorized("Not authenticated");
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) {
      unauthorized("Not authenticated");
    }
  }
  std::string_view token = header.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  if (token.empty() || token.size() > kMaxTokenBytes ||
      token.find_first_of(" \t") != std::string_view::npos) {
    unauthorized("Invalid token");
  }

  const Json claims = verified_claims(std::string(token));
  const auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) unauthorized("Invalid token");
  if (exp->get<double>() <= static_cast<double>(now_seconds())) unauthorized("Token has expired");
  const auto id = claims.find("id");
  if (id == claims.end() || !id->is_number_integer()) unauthorized("Invalid token");

  const auto user = users::get_user_by_id(session(), id->get<std::int64_t>());
  if (!user) unauthorized("User not found");
  if (user->status != users::kStatusEnabled) unauthorized("User is disabled");
  return CurrentUser{user->id, user->account, user->name, user->oid, user->status, user->is_admin};
}

}  // namespace velmo::security
