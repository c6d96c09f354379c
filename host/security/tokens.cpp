/*
 * Issues and checks the host's HS256 access tokens. create_access_token stamps an "exp" from the
 * current time and signs through the JWT library. authenticate_bearer trims and parses the
 * Authorization value and hands the token to verified_claims. That function decodes the three
 * base64url parts, insists on alg HS256, and compares a signature made by hmac_sha256 over a
 * per-thread OpenSSL context. The bearer check then tests "exp" and "id" and reads the user
 * through the caller's session. Every rejection is an HttpError 401 from unauthorized, and an
 * empty SECRET_KEY is a RuntimeError on both paths.
 */
#include "host/security/tokens.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include <jwt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "host/db/session.hpp"
#include "host/errors.hpp"
#include "host/settings.hpp"
#include "host/users/user.hpp"

namespace velmo::security {
namespace {

// Far above any token this host issues; a larger header is not worth parsing.
constexpr std::size_t kMaxTokenBytes = 8 * 1024;

// Frees the token object on every way out of create_access_token, throws included.
struct JwtDeleter {
  void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtDeleter>;

// Owns the text that jwt_encode_str returns, which is released with std::free.
struct CharDeleter {
  void operator()(char* text) const { std::free(text); }
};
using CString = std::unique_ptr<char, CharDeleter>;

const std::string& secret_key() {
  const std::string& key = settings().SECRET_KEY;
  if (key.empty()) throw RuntimeError("no secret key is set for signing access tokens");
  return key;
}

// Marked [[noreturn]] so that callers can use it as a guard with no else branch.
[[noreturn]] void unauthorized(const char* reason) { throw HttpError(401, reason); }

// Whole seconds since the epoch, the unit of "exp".
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The bytes of unpadded base64url text; none when it is not such text.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '-') {
      value = 62;
    } else if (c == '_') {
      value = 63;
    } else {
      return std::nullopt;
    }
    // Six bits go in per character, and a byte comes out each time eight have gathered. Example:
    // "QQ" gives 16 then 16, buffer 1040 with 12 bits, emits 1040>>4 = 65, leaving 4 zero bits.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // A lone sixth of a byte, or left-over bits that are not zero, is no encoding.
  if (bits >= 6 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

using Digest = std::array<unsigned char, 32>;

// HMAC-SHA256 of `data` under `key`. Every request checks a token: a one-shot
// HMAC would look the algorithms up by name, under OpenSSL's locks, each time,
// so each thread keeps its own context, keyed once.
Digest hmac_sha256(const std::string& key, std::string_view data) {
  // Freed when the thread ends. EVP_MAC_CTX_free and EVP_MAC_free accept null, so a context that
  // was never set up needs no special case.
  struct Context {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* ctx = nullptr;
    std::string key;
    bool keyed = false;
    ~Context() {
      EVP_MAC_CTX_free(ctx);
      EVP_MAC_free(mac);
    }
  };
  thread_local Context context;
  // If the fetch or the context fails, ctx stays null and the next call on this thread tries
  // again.
  if (context.ctx == nullptr) {
    context.mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (context.mac != nullptr) context.ctx = EVP_MAC_CTX_new(context.mac);
    if (context.ctx == nullptr) throw RuntimeError("cannot set up HMAC-SHA256");
  }
  bool ready;
  // EVP_MAC_init with a null key reuses the key already set, skipping the digest lookup and key
  // setup.
  if (context.keyed && context.key == key) {
    // The key of the last call is kept: only the state is reset.
    ready = EVP_MAC_init(context.ctx, nullptr, 0, nullptr) == 1;
  } else {
    // A writable array, because OSSL_PARAM_construct_utf8_string takes a non-const pointer; size 0
    // lets OpenSSL take the length from the terminator.
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    ready = EVP_MAC_init(context.ctx, reinterpret_cast<const unsigned char*>(key.data()),
                         key.size(), params) == 1;
    context.key = key;
    // Marked as keyed only when init succeeded, so a failed init forces a full keying on the next
    // call.
    context.keyed = ready;
  }
  Digest out{};
  std::size_t length = 0;
  if (!ready ||
      EVP_MAC_update(context.ctx, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1 ||
      EVP_MAC_final(context.ctx, out.data(), &length, out.size()) != 1 || length != out.size()) {
    // After any failure the context's state is unknown, so the next call keys it afresh.
    context.keyed = false;
    throw RuntimeError("cannot compute HMAC-SHA256");
  }
  return out;
}

// The claims of a token signed with our key under HS256, or a 401. Checked
// here rather than by the JWT library, which parses every part twice and
// takes OpenSSL's algorithm locks on each call.
Json verified_claims(std::string_view token) {
  // Fetched first, so that an empty key is a RuntimeError even for a malformed token.
  const std::string& key = secret_key();
  const auto first_dot = token.find('.');
  const auto last_dot = token.rfind('.');
  // At least two dots are needed. With three or more, the middle part holds a '.', which
  // base64url_decode refuses.
  if (first_dot == std::string_view::npos || first_dot == last_dot) unauthorized("Invalid token");
  // The signature covers header and payload as sent, dot included, not a re-encoding of them.
  const std::string_view signed_part = token.substr(0, last_dot);
  const auto header = base64url_decode(token.substr(0, first_dot));
  const auto payload = base64url_decode(token.substr(first_dot + 1, last_dot - first_dot - 1));
  const auto signature = base64url_decode(token.substr(last_dot + 1));
  // The signature must be exactly the digest's 32 bytes, so the comparison below reads within both
  // buffers.
  if (!header || !payload || !signature || signature->size() != sizeof(Digest)) {
    unauthorized("Invalid token");
  }
  // Only our algorithm counts, whatever else the header names.
  const Json header_json = Json::parse(*header, nullptr, /*allow_exceptions=*/false);
  if (!header_json.is_object()) unauthorized("Invalid token");
  const auto alg = header_json.find("alg");
  // A non-string "alg" never equals "HS256" either.
  if (alg == header_json.end() || *alg != "HS256") unauthorized("Invalid token");
  const Digest expected = hmac_sha256(key, signed_part);
  // Constant-time, so the time taken tells nothing about how many leading bytes matched.
  if (CRYPTO_memcmp(expected.data(), signature->data(), expected.size()) != 0) {
    unauthorized("Invalid token");
  }
  Json claims = Json::parse(*payload, nullptr, /*allow_exceptions=*/false);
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
  // Example: 60 minutes sets "exp" to now + 3600, overwriting any "exp" in the claims.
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
  // A null result means encoding or signing failed.
  const CString encoded(jwt_encode_str(jwt.get()));
  if (!encoded) throw RuntimeError("cannot sign an access token");
  return std::string(encoded.get());
}

CurrentUser authenticate_bearer(std::string_view header,
                                const std::function<db::Session&()>& session) {
  // Spaces and tabs are trimmed at both ends before the scheme is read.
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) {
    header.remove_prefix(1);
  }
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) {
    header.remove_suffix(1);
  }
  if (header.empty()) unauthorized("Not authenticated");
  constexpr std::string_view kScheme = "bearer ";
  // "Bearer" alone (and "Bearer " once trimmed) is no longer than the scheme and counts as no
  // credentials. The comparison below lowercases, so "BEARER x" passes.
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

  const Json claims = verified_claims(token);
  const auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) unauthorized("Invalid token");
  // "exp" may be fractional and is compared as a double; an "exp" equal to the current second
  // already counts as expired.
  if (exp->get<double>() <= static_cast<double>(now_seconds())) unauthorized("Token has expired");
  const auto id = claims.find("id");
  // A fractional id such as 1.5 is refused.
  if (id == claims.end() || !id->is_number_integer()) unauthorized("Invalid token");

  // The session is asked for only here, so a token that fails any check above never opens one.
  auto found = users::get_user_with_workspaces(session(), id->get<std::int64_t>());
  if (!found) unauthorized("User not found");
  const users::UserModel& user = found->user;
  if (user.status != users::kStatusEnabled) unauthorized("User is disabled");
  return CurrentUser{
      user.id,       user.account, user.name,   user.oid,         user.status,
      user.is_admin, user.email,   user.origin, user.create_time, std::move(found->oid_list)};
}

}  // namespace velmo::security
