// The OAuth 2.0 client (RFC 6749) of single sign-on: builds the authorization
// address, redeems codes and other grants at the token endpoint, reads the
// user record, introspects (RFC 7662) and revokes (RFC 7009) tokens, and ends
// a login.
//
// A client holds one identity provider's settings (a copy of the dictionary
// it was built with) and reads them afresh at every call; a truthy per-call
// parameter of the same role wins over the setting. Every operation is
// virtual and reaches the others through the object, so an override class
// (an operator's module SCRIPT_DIR/custom_grantwell.so, see get_instance)
// that replaces one operation changes it for all of them.
//
// Every exchange opens its own HTTP connection and closes it; while it waits
// for the provider, the asynchronous operations hold no thread and never
// block the request loop. Secrets (client secret, codes, tokens) are never
// logged.
//
// A client serves one call and is not shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "host/json.hpp"

namespace tavlen_velmo::authentication {

class Grantwell {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;
  using ClientAuth = std::pair<std::string, std::string>;  // client_id, client_secret

  static std::string_view class_name() { return "Grantwell"; }

  // Keeps a shallow copy of `config` (null or empty: an empty dictionary).
  // Throws velmo::TypeError unless `config` is a dictionary or null. Makes no
  // request and checks no setting.
  explicit Grantwell(const velmo::Json& config = nullptr);
  virtual ~Grantwell() = default;
  Grantwell(const Grantwell&) = delete;
  Grantwell& operator=(const Grantwell&) = delete;

  // The pair for HTTP Basic client authentication: both settings "client_id"
  // and "client_secret" truthy and "token_auth_method" exactly "basic" (the
  // default when absent). std::nullopt otherwise.
  virtual std::optional<ClientAuth> _client_auth() const;

  // {"Authorization": token_type + " " + token}.
  virtual velmo::Json _get_auth_header(const std::string& token,
                                       const std::string& token_type = "Bearer") const;

  // Checks the authorization address built from the settings alone with the
  // host's address check (verify_url_async, which holds no thread while it
  // waits). Returns true, or throws velmo::InvalidValueError
  // "OAuth2 服务器地址验证失败: {error_msg}" (and "authorize_url is required").
  virtual Task<bool> validate_oauth2();

  // The address to send the browser to; every call generates a new state
  // ("oauth2_state" prefix) that utils::consume_login checks on return.
  // Unless `params` brings its own "state", the address also carries the S256
  // code_challenge of the PKCE verifier kept with the generated state
  // (utils::code_verifier_for). Throws velmo::TypeError unless `params` is a dictionary,
  // velmo::InvalidValueError "authorize_url is required".
  virtual std::string build_authorize_url(const velmo::Json& params);

  // The generic JSON request: the default headers merged with the option
  // "headers"; every other option goes to the HTTP client as it is
  // (http::request_from_options), which refuses one it does not know with a
  // velmo::TypeError. Returns the JSON object, or null for JSON null; another
  // JSON value is a velmo::AnswerKindError (a velmo::TypeError). An error
  // status, a transport failure and a body that is not JSON are logged and
  // become velmo::RuntimeError "Request failed with status {code}",
  // "Request failed: {e}" and "Invalid JSON response".
  virtual Task<velmo::Json> _make_request(std::string url, std::string method = "GET",
                                          velmo::Json options = velmo::Json::object());

  // POSTs the token form `data` (a dictionary) to `token_url` with the client
  // authentication and the time-out of 15 s. Returns the token answer (a
  // dictionary, or null). An error status is velmo::HttpStatusError; no
  // answer is velmo::RuntimeError "Token request failed: {e}"; a body that is
  // not JSON is velmo::RuntimeError "Token endpoint returned invalid JSON".
  virtual Task<velmo::Json> _post_token(std::string token_url, velmo::Json data,
                                        velmo::Json headers = nullptr);

  // The grants: authorization code ("code", "redirect_url"), refresh token and
  // client credentials ("scope"); each also reads "token_url" and merges
  // "extra" into its form. Failures as _post_token, plus the
  // velmo::InvalidValueError of a missing token URL or code.
  virtual Task<velmo::Json> fetch_token(velmo::Json params);
  virtual Task<velmo::Json> refresh_token(std::string refresh_token, velmo::Json params = nullptr);
  virtual Task<velmo::Json> client_credentials(velmo::Json params = nullptr);

  // Introspection (time-out 10 s). Returns the answer, or null for JSON null.
  // An error status is velmo::HttpStatusError; no answer is
  // velmo::RuntimeError "Introspect request failed: {e}"; anything but a JSON
  // object or null is velmo::RuntimeError
  // "Introspect endpoint returned non-json response".
  virtual Task<velmo::Json> introspect_token(std::string token, velmo::Json params = nullptr);

  // Revocation at the setting "revoke_url" (time-out 10 s). True when the
  // endpoint answered 200 or 204, false for any other status. No answer is
  // velmo::RuntimeError "Revoke request failed: {e}".
  virtual Task<bool> revoke_token(std::string token, velmo::Json head_params = nullptr,
                                  std::string token_type_hint = "access_token");

  // The user record from the userinfo endpoint, with the access token in the
  // "Authorization" header or in the query ("userinfo_auth_method"). Returns
  // the JSON object or null. Failures of the request become
  // velmo::RuntimeError "Userinfo request failed: {e}".
  virtual Task<velmo::Json> get_userinfo(std::string access_token, velmo::Json params = nullptr);

  // Redeems the code of a login (fetch_token) and reads the user record with
  // the access token; a non-empty record gets the whole token answer under
  // "token_data". A token answer without access token is
  // velmo::InvalidValueError "Get access_token failed: {error}[{error_description}]".
  virtual Task<velmo::Json> sso_login(velmo::Json params);

  // Revokes `token` when "revoke_url" is set and `token` is truthy, then
  // returns the address to go to after logout ("logout_redirect_url", else
  // "redirect_url"; null when neither is set).
  virtual Task<velmo::Json> logout(velmo::Json token);

  // Further settings fields for the administration form: none (null).
  virtual Task<velmo::Json> form_item();

  // "Basic " + base64(client_id + ":" + client_secret).
  static std::string basic_auth_header(const std::string& client_id,
                                       const std::string& client_secret);

  velmo::Json config;            // the settings, never written after construction
  velmo::Json _default_headers;  // sent by _make_request only
};

// The OAuth 2.0 client for `config`: of the operator's override class in
// SCRIPT_DIR/custom_grantwell.so when there is one, else Grantwell.
// Throws velmo::TypeError unless `config` is a dictionary or null.
std::unique_ptr<Grantwell> get_instance(const velmo::Json& config = nullptr);

}  // namespace tavlen_velmo::authentication
