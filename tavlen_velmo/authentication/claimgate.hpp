// The OpenID Connect relying party of single sign-on: reads the provider's
// discovery document, builds the authorization and end-session addresses,
// redeems codes, reads the user record and checks ID tokens against the
// provider's published keys.
//
// A client reads its settings once, when built. It reads the discovery
// document ("metadata_url", used as given) at most once and keeps it; a failed
// fetch keeps nothing. Discovery documents and key sets are also kept for the
// whole process, keyed by address, for as long as the provider's
// Cache-Control allows (5 minutes when it does not say, an hour at most), so
// that logins do not each fetch them again. Every operation is virtual and reaches
// discover_config and _generate_code_challenge through the object, so an
// override class (SCRIPT_DIR/custom_claimgate.so, see get_oidc_instance) that
// replaces discover_config supplies the document to every operation.
//
// The HTTP client's failures pass unchanged (velmo::HttpStatusError,
// velmo::HttpTransportError; velmo::UnreadableAnswerError, an invalid-value
// error, for a body that is not JSON or is nested too deep). An answer that is
// JSON of the wrong kind is a velmo::AnswerKindError (a type error). Nothing
// is logged. A client serves one call and is not shared
// between threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/json.hpp"

namespace tavlen_velmo::authentication {

// How often a kept key set is fetched again, at most, for a token whose key it
// lacks.
inline constexpr std::chrono::seconds kKeySetRefetchInterval{30};

class Claimgate {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;

  static std::string_view class_name() { return "Claimgate"; }

  // Keeps a shallow copy of `config` and reads its keys. Throws
  // velmo::TypeError unless `config` is a dictionary or null.
  explicit Claimgate(const velmo::Json& config = nullptr);
  virtual ~Claimgate() = default;
  Claimgate(const Claimgate&) = delete;
  Claimgate& operator=(const Claimgate&) = delete;

  // The discovery document, taken from the process's kept documents or
  // fetched on first use, and kept.
  virtual Task<velmo::Json> discover_config();

  // The address to send the browser to: the provider's "authorization_endpoint"
  // with client_id, response_type, scope, redirect_uri, a new state
  // ("oidc_state" prefix, checked on return with utils::consume_login), and
  // the S256 code_challenge and the nonce of the secrets kept with that state
  // (utils::code_verifier_for, utils::nonce_for). `params` must be a
  // dictionary (velmo::TypeError) and is not read.
  virtual Task<std::string> get_authorization_url(velmo::Json params);

  // Redeems params["code"] (and params["code_verifier"] when given) at the
  // "token_endpoint". Returns the token answer (a dictionary, or null).
  virtual Task<velmo::Json> get_tokens(velmo::Json params);

  // The user record of the "userinfo_endpoint" (a dictionary, or null).
  virtual Task<velmo::Json> get_userinfo(std::string access_token);

  // Checks the ID token as verify_id_token does (id_token.hpp): signature
  // with the key of the provider's key set ("jwks_uri") named by its "kid",
  // audience (client_id), issuer (issuer_url), times within
  // kClockAllowance. Returns the claims. A token that fails a check is
  // velmo::InvalidValueError "ID令牌验证失败: " + reason. A kept key set
  // serves until it expires; one that lacks the token's key is fetched again,
  // but at most once per kKeySetRefetchInterval for its address. A check
  // that meets a fetch of its key set in flight waits for it and is checked
  // against the set it brings, or fails as the fetch did; after the fetch,
  // tokens naming a key still unknown are refused without another until the
  // interval is over. While a key set is awaited, no thread is held.
  virtual Task<velmo::Json> validate_id_token(std::string id_token);

  // The S256 PKCE challenge of `code_verifier` (43 base64url characters).
  virtual std::string _generate_code_challenge(const std::string& code_verifier) const;

  // The end-session address for `id_token`, or null when the provider has no
  // "end_session_endpoint" or `id_token` is falsy.
  virtual Task<velmo::Json> logout(velmo::Json id_token);

  // Checks "metadata_url" with the host's address check (verify_url_async,
  // which holds no thread while it waits). Returns true, or throws
  // velmo::InvalidValueError "OIDC 服务器地址验证失败: {error_msg}".
  virtual Task<bool> validate_oidc();

  velmo::Json config;
  velmo::Json metadata_url;   // null when absent
  velmo::Json client_id;      // null when absent
  velmo::Json client_secret;  // null when absent
  velmo::Json scope;          // "openid profile email" when absent
  velmo::Json realm;          // kept for override classes
  velmo::Json redirect_uri;   // "" when absent
  velmo::Json metadata;       // the discovery document once fetched, else null
  // The expected issuer of ID tokens: the setting "issuer_url" when it is
  // given (not null nor empty), else the discovery document's "issuer".
  velmo::Json issuer_url;
};

// The OpenID Connect client for `config`: of the operator's override class in
// SCRIPT_DIR/custom_claimgate.so when there is one, else Claimgate.
// Throws velmo::TypeError unless `config` is a dictionary or null.
std::unique_ptr<Claimgate> get_oidc_instance(const velmo::Json& config = nullptr);

}  // namespace tavlen_velmo::authentication
