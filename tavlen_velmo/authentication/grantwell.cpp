/*
 * OAuth2 client of an identity provider. It builds the authorization address with a state and,
 * when a verifier is on record, a PKCE challenge. It trades a code, a refresh token or the client
 * credentials for tokens, introspects and revokes tokens, and fetches the user record. Each
 * exchange is a coroutine that sends one request through the asynchronous HTTP client; a per-call
 * parameter wins over the setting when it is truthy. sso_login runs fetch_token and then
 * get_userinfo with the same parameters. logout revokes the token and then returns the address to
 * send the user to.
 */
#include "tavlen_velmo/authentication/grantwell.hpp"

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/http_utils.hpp"
#include "host/log.hpp"
#include "tavlen_velmo/authentication/json_values.hpp"
#include "tavlen_velmo/authentication/override_path.hpp"
#include "tavlen_velmo/authentication/provider_text.hpp"
#include "tavlen_velmo/authentication/utils.hpp"
#include "tavlen_velmo/codec/base64.hpp"
#include "tavlen_velmo/factory/swapforge.hpp"
#include "tavlen_velmo/http/async_client.hpp"

namespace tavlen_velmo::authentication {
namespace {

using velmo::Json;
using namespace std::chrono_literals;

constexpr auto kTokenTimeout = 15s;
constexpr auto kTokenManagementTimeout = 10s;  // introspection and revocation

// A function-local static, so the logger is looked up once, at the first use.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = velmo::get_logger("tavlen_velmo.authentication.grantwell");
  return instance;
}

// The per-call parameter `key` when it is truthy, else the setting.
Json param_or_setting(const Json& params, std::string_view key, const Json& config,
                      std::string_view setting_key) {
  // A falsy parameter falls back as well: with {"scope": ""} and default_scope "openid", the value
  // is "openid".
  Json given = member(params, key);
  return truthy(given) ? given : member(config, setting_key);
}

// A setting with a default that applies only when the key is absent.
Json setting_or(const Json& config, std::string_view key, const char* fallback) {
  // A key that is present but null keeps its null. For example, {"token_auth_method": null} is not
  // "basic", so _client_auth gives no Basic credentials.
  return config.contains(key) ? config.at(key) : Json(fallback);
}

std::string require_text(const Json& value, std::string_view what) {
  if (!value.is_string())
    throw velmo::TypeError(std::string(what) + " must be a text, not " + value.type_name());
  return value.get<std::string>();
}

// "extra" of a token grant: a dictionary, or a list of [key, value] pairs.
void merge_extra(Json& form, const Json& extra) {
  // Later entries overwrite earlier ones and may even replace grant_type. Any other kind throws,
  // including a null given as {"extra": null}, because extra_of returns whatever the key holds.
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) form[key] = value;
    return;
  }
  if (extra.is_array()) {
    for (const auto& pair : extra) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
        throw velmo::TypeError("extra must be a dictionary or a list of key-value pairs");
      form[pair[0].get<std::string>()] = pair[1];
    }
    return;
  }
  throw velmo::TypeError(
      std::string("extra must be a dictionary or a list of key-value pairs, not ") +
      extra.type_name());
}

Json extra_of(const Json& params) {
  return params.contains("extra") ? params.at("extra") : Json::object();
}

// The token URL of a grant, checked before anything else.
std::string token_url_of(const Json& params, const Json& config, std::string_view grant) {
  const Json url = param_or_setting(params, "token_url", config, "token_url");
  // This check runs before the code and form checks of each grant. A truthy value that is not a
  // text gets past this check and then throws TypeError in require_text.
  if (!truthy(url))
    throw velmo::InvalidValueError("token_url is required for " + std::string(grant));
  return require_text(url, "token_url");
}

// The token answer as it may be logged: token and secret members hidden.
Json without_secrets(const Json& answer) {
  // Keys are matched by substring, so "token_type" and "refresh_token" are hidden along with
  // "access_token"; the caller's answer itself is left unchanged.
  if (!answer.is_object()) return answer;
  Json shown = answer;
  for (auto& [key, value] : shown.items()) {
    if (key.find("token") != std::string::npos || key.find("secret") != std::string::npos ||
        key == "code")
      value = "***";
  }
  return shown;
}

// The request of _make_request: the default headers merged with the option
// "headers"; every other option is the HTTP client's to read or refuse.
http::Request json_request(const Json& default_headers, std::string url, std::string method,
                           Json options) {
  // "headers" is taken out of the options before they reach the HTTP client, and a caller's header
  // replaces the default of the same name, such as Accept.
  require_dict(options, "request options");
  Json caller_headers = Json::object();
  if (options.contains("headers")) {
    caller_headers = options.at("headers");
    options.erase("headers");
    require_dict(caller_headers, "headers");
  }
  Json headers = default_headers;
  for (const auto& [name, value] : caller_headers.items()) headers[name] = value;
  return http::request_from_options(std::move(method), std::move(url), headers, options);
}

// The body of a successful answer, parsed.
boost::asio::awaitable<Json> exchange_json(http::Request request) {
  const http::Response response = co_await http::send_async(std::move(request));
  // The status is checked before parsing, so an error answer's body is never read as JSON.
  response.raise_for_status();
  co_return response.json();
}

// The token request: the form with the client authentication, HTTP Basic
// when `auth` is given, else both credentials in the form unless it has them.
http::Request token_request(std::string token_url, Json data, Json headers,
                            const std::optional<Grantwell::ClientAuth>& auth, const Json& config) {
  // Headers that are given replace the whole set, Accept included. Only falsy headers get the JSON
  // Accept header.
  if (!truthy(headers)) headers = Json{{"Accept", "application/json"}};
  http::Request request;
  request.method = "POST";
  request.url = std::move(token_url);
  request.headers = http::pairs_of(headers);
  request.timeout = kTokenTimeout;
  if (auth) {
    request.basic_auth = http::BasicAuth{auth->first, auth->second};
  } else if (truthy(member(config, "client_id")) && truthy(member(config, "client_secret"))) {
    if (!data.contains("client_id")) data["client_id"] = config.at("client_id");
    if (!data.contains("client_secret")) data["client_secret"] = config.at("client_secret");
  }
  request.form = http::pairs_of(data);
  return request;
}

[[noreturn]] void request_failed(const velmo::Error& failure, const std::string& method,
                                 const std::string& url) {
  // The kinds are tested in this order and the first match decides. The bare throw then rethrows
  // any other error unchanged, which works because callers reach this function from inside a
  // catch.
  if (const auto* status = dynamic_cast<const velmo::HttpStatusError*>(&failure)) {
    logger()->error("HTTP error {} for {} {}: {}", status->status(), method, url, status->what());
    throw velmo::RuntimeError("Request failed with status " + std::to_string(status->status()));
  }
  if (dynamic_cast<const velmo::HttpTransportError*>(&failure) != nullptr) {
    logger()->error("Request failed: {} {}, error: {}", method, url, failure.what());
    throw velmo::RuntimeError(std::string("Request failed: ") + failure.what());
  }
  if (dynamic_cast<const velmo::InvalidValueError*>(&failure) != nullptr) {
    logger()->error("JSON decode failed: {}", failure.what());
    throw velmo::RuntimeError("Invalid JSON response");
  }
  throw;
}

[[noreturn]] void token_request_failed(const velmo::HttpTransportError& failure) {
  logger()->error("Token request failed: {}", failure.what());
  throw velmo::RuntimeError(std::string("Token request failed: ") + failure.what());
}

[[noreturn]] void token_answer_unreadable(const velmo::InvalidValueError& failure) {
  logger()->error("Token response JSON decode failed: {}", failure.what());
  throw velmo::RuntimeError("Token endpoint returned invalid JSON");
}

Json object_or_null(const Json& answer, std::string_view what) {
  // A list, text or number as the answer throws AnswerKindError; a null passes through to the
  // caller.
  if (answer.is_object() || answer.is_null()) return answer;
  throw velmo::AnswerKindError(std::string(what) + " must be a JSON object, not " +
                               answer.type_name());
}

}  // namespace

// The comma operator runs the check before the member is set; a falsy config then becomes an empty
// dictionary.
Grantwell::Grantwell(const Json& config)
    : config((require_dict(config, "config", true), truthy(config) ? config : Json::object())),
      _default_headers({{"User-Agent", "Grantwell/1.0"}, {"Accept", "application/json"}}) {}

std::optional<Grantwell::ClientAuth> Grantwell::_client_auth() const {
  const Json client_id = member(config, "client_id");
  const Json client_secret = member(config, "client_secret");
  if (!truthy(client_id) || !truthy(client_secret)) return std::nullopt;
  // Basic credentials apply only when both values are truthy and token_auth_method is absent or
  // "basic". text_form turns a numeric client id such as 123 into "123".
  if (setting_or(config, "token_auth_method", "basic") != "basic") return std::nullopt;
  return ClientAuth{text_form(client_id), text_form(client_secret)};
}

Json Grantwell::_get_auth_header(const std::string& token, const std::string& token_type) const {
  return Json{{"Authorization", token_type + " " + token}};
}

Grantwell::Task<bool> Grantwell::validate_oauth2() {
  // Empty parameters mean the address carries a freshly generated state; only reachability is
  // tested. "None" stands in the error text when the check gives no reason.
  const std::string address = build_authorize_url(Json::object());
  const auto [is_available, error_msg] = co_await velmo::verify_url_async(address);
  if (is_available) co_return true;
  throw velmo::InvalidValueError("OAuth2 服务器地址验证失败: " + error_msg.value_or("None"));
}

std::string Grantwell::build_authorize_url(const Json& params) {
  require_dict(params, "params");
  const Json endpoint = param_or_setting(params, "authorize_url", config, "authorize_url");
  if (!truthy(endpoint)) throw velmo::InvalidValueError("authorize_url is required");
  if (!endpoint.is_string())
    throw velmo::AttributeError(std::string("authorize_url must be a text, not ") +
                                endpoint.type_name());

  Json query = Json::object();
  // Here presence, not truthiness, decides, so an empty response_type is sent as given. client_id
  // is always set, even when it is null.
  query["response_type"] = params.contains("response_type") ? params.at("response_type") : "code";
  query["client_id"] = param_or_setting(params, "client_id", config, "client_id");
  if (Json redirect = param_or_setting(params, "redirect_url", config, "redirect_url");
      truthy(redirect))
    query["redirect_uri"] = std::move(redirect);
  if (Json scope = param_or_setting(params, "scope", config, "default_scope"); truthy(scope))
    query["scope"] = std::move(scope);
  const std::string generated = utils::generate_state("oauth2_state");
  query["state"] = params.contains("state") ? params.at("state") : Json(generated);
  // A caller that brings its own state keeps its own PKCE too.
  if (!params.contains("state")) {
    if (const auto verifier = utils::code_verifier_for(generated)) {
      query["code_challenge"] = utils::s256_code_challenge(*verifier);
      query["code_challenge_method"] = "S256";
    }
  }
  // The extra members come last and may override any query member, state and PKCE included; extra
  // is ignored unless it is a dictionary.
  if (const Json extra = member(params, "extra"); extra.is_object()) {
    for (const auto& [key, value] : extra.items()) query[key] = value;
  }

  std::string address = endpoint.get<std::string>();
  address.erase(address.find_last_not_of('?') + 1);
  return address + "?" + http::urlencode(address_pairs(query, true));
}

Grantwell::Task<Json> Grantwell::_make_request(std::string url, std::string method, Json options) {
  // url and method are copied into the request so they can still be logged by request_failed.
  // Option errors thrown here are outside the try block and reach the caller unchanged.
  http::Request request = json_request(_default_headers, url, method, std::move(options));
  Json answer;
  try {
    answer = co_await exchange_json(std::move(request));
  } catch (const velmo::Error& e) {
    request_failed(e, method, url);
  }
  co_return object_or_null(answer, "the answer");
}

Grantwell::Task<Json> Grantwell::_post_token(std::string token_url, Json data, Json headers) {
  require_dict(data, "data");
  require_dict(headers, "headers", true);
  http::Request request = token_request(std::move(token_url), std::move(data), std::move(headers),
                                        _client_auth(), config);
  http::Response response;
  try {
    response = co_await http::send_async(std::move(request));
  } catch (const velmo::HttpTransportError& e) {
    token_request_failed(e);
  }
  // An error status is not caught here, unlike in _make_request, so it reaches the caller as
  // raise_for_status threw it.
  response.raise_for_status();
  Json answer;
  try {
    answer = response.json();
  } catch (const velmo::InvalidValueError& e) {
    token_answer_unreadable(e);
  }
  co_return object_or_null(answer, "the token answer");
}

Grantwell::Task<Json> Grantwell::fetch_token(Json params) {
  require_dict(params, "params");
  std::string token_url = token_url_of(params, config, "fetch_token");
  const Json code = member(params, "code");
  // The token URL is checked first, so a missing URL is reported even when the code is missing
  // too.
  if (!truthy(code)) throw velmo::InvalidValueError("authorization code 'code' is required");

  Json form = {{"grant_type", "authorization_code"}, {"code", code}};
  if (Json redirect = param_or_setting(params, "redirect_url", config, "redirect_url");
      truthy(redirect))
    form["redirect_uri"] = std::move(redirect);
  merge_extra(form, extra_of(params));
  Json no_headers;
  co_return co_await _post_token(std::move(token_url), std::move(form), std::move(no_headers));
}

Grantwell::Task<Json> Grantwell::refresh_token(std::string refresh_token, Json params) {
  require_dict(params, "params", true);
  // Null params become an empty dictionary so that the lookups below can run.
  if (!truthy(params)) params = Json::object();
  std::string token_url = token_url_of(params, config, "refresh_token");

  Json form = {{"grant_type", "refresh_token"}, {"refresh_token", std::move(refresh_token)}};
  merge_extra(form, extra_of(params));
  Json no_headers;
  co_return co_await _post_token(std::move(token_url), std::move(form), std::move(no_headers));
}

Grantwell::Task<Json> Grantwell::client_credentials(Json params) {
  require_dict(params, "params", true);
  if (!truthy(params)) params = Json::object();
  std::string token_url = token_url_of(params, config, "client_credentials");

  Json form = {{"grant_type", "client_credentials"}};
  if (Json scope = param_or_setting(params, "scope", config, "default_scope"); truthy(scope))
    form["scope"] = std::move(scope);
  merge_extra(form, extra_of(params));
  Json no_headers;
  co_return co_await _post_token(std::move(token_url), std::move(form), std::move(no_headers));
}

namespace {

// The POST of introspection and revocation: the form, with the client
// authentication (HTTP Basic when `auth` is given, else both credentials at
// the form's end when set), and the time-out.
http::Request token_management_request(const Json& url, const char* url_key, Json form,
                                       const std::optional<Grantwell::ClientAuth>& auth,
                                       const Json& config) {
  http::Request request;
  request.method = "POST";
  request.url = require_text(url, url_key);
  request.timeout = kTokenManagementTimeout;
  if (auth) {
    request.basic_auth = http::BasicAuth{auth->first, auth->second};
  } else if (truthy(member(config, "client_id")) && truthy(member(config, "client_secret"))) {
    // Unlike in the token grants, these assignments overwrite any client_id or client_secret
    // already in the form.
    form["client_id"] = config.at("client_id");
    form["client_secret"] = config.at("client_secret");
  }
  request.form = http::pairs_of(form);
  return request;
}

// Sends it; a failed transport is logged at debug level as
// "`exchange` request exception: {e}" and becomes the runtime error
// "`Exchange` request failed: {e}".
boost::asio::awaitable<http::Response> send_token_management(http::Request request,
                                                             std::string exchange) {
  try {
    co_return co_await http::send_async(std::move(request));
  } catch (const velmo::HttpTransportError& e) {
    logger()->debug("{} request exception: {}", exchange, e.what());
    // Only the first byte is capitalized ("introspect" becomes "Introspect"); both callers pass a
    // non-empty ASCII name.
    exchange[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(exchange[0])));
    throw velmo::RuntimeError(exchange + " request failed: " + e.what());
  }
}

}  // namespace

Grantwell::Task<Json> Grantwell::introspect_token(std::string token, Json params) {
  require_dict(params, "params", true);
  const Json url = param_or_setting(params, "introspect_url", config, "introspect_url");
  if (!truthy(url))
    throw velmo::InvalidValueError("introspect_url is required for introspect_token");
  Json form = {{"token", std::move(token)}};
  http::Request request =
      token_management_request(url, "introspect_url", std::move(form), _client_auth(), config);
  std::string exchange = "introspect";
  const http::Response response =
      co_await send_token_management(std::move(request), std::move(exchange));
  // An error status is raised here as it stands. Only a body that fails to parse, or one that is
  // neither an object nor null, becomes the RuntimeError.
  response.raise_for_status();
  Json answer;
  try {
    answer = response.json();
  } catch (const velmo::InvalidValueError&) {
    throw velmo::RuntimeError("Introspect endpoint returned non-json response");
  }
  if (!answer.is_object() && !answer.is_null())
    throw velmo::RuntimeError("Introspect endpoint returned non-json response");
  co_return answer;
}

Grantwell::Task<bool> Grantwell::revoke_token(std::string token, Json head_params,
                                              std::string token_type_hint) {
  require_dict(head_params, "head_params", true);
  // Only the setting is read here; no per-call address is taken.
  const Json url = member(config, "revoke_url");
  if (!truthy(url)) throw velmo::InvalidValueError("revoke_url is required for revoke_token");
  Json form = {
      {"token", token}, {"token_type_hint", std::move(token_type_hint)}, {"access_token", token}};
  http::Request request =
      token_management_request(url, "revoke_url", std::move(form), _client_auth(), config);
  // Truthy head_params replace all request headers.
  if (truthy(head_params)) request.headers = http::pairs_of(head_params);
  std::string exchange = "revoke";
  const http::Response response =
      co_await send_token_management(std::move(request), std::move(exchange));
  // There is no status check: a 400 answer gives false, and only a transport failure throws.
  co_return response.status == 200 || response.status == 204;
}

Grantwell::Task<Json> Grantwell::get_userinfo(std::string access_token, Json params) {
  require_dict(params, "params", true);
  const Json url = param_or_setting(params, "userinfo_url", config, "userinfo_url");
  if (!truthy(url)) throw velmo::InvalidValueError("userinfo_url is required for get_userinfo");
  const Json given_method = member(params, "userinfo_auth_method");
  const Json method =
      truthy(given_method) ? given_method : setting_or(config, "userinfo_auth_method", "header");
  Json headers = Json::object();
  // The params.is_object() check lets null params through, since these are optional.
  if (params.is_object() && params.contains("extra_headers")) {
    headers = params.at("extra_headers");
    require_dict(headers, "extra_headers");
  }
  Json query = Json::object();
  // An unknown method throws before any request. In "header" mode, the Authorization value
  // overrides any extra header of the same name.
  if (method == "header") {
    headers["Authorization"] = _get_auth_header(access_token).at("Authorization");
  } else if (method == "query") {
    query["access_token"] = access_token;
    query["client_id"] = member(config, "client_id");
  } else {
    throw velmo::InvalidValueError("Unsupported userinfo_auth_method: " + text_form(method));
  }

  std::string address = require_text(url, "userinfo_url");
  std::string verb = "GET";
  Json options = {{"headers", std::move(headers)}, {"params", std::move(query)}};
  Json user;
  try {
    user = co_await _make_request(std::move(address), std::move(verb), std::move(options));
  } catch (const velmo::RuntimeError& e) {
    logger()->error("Failed to fetch userinfo: {}", e.what());
    // RuntimeError from _make_request is wrapped again, so a 401 reads "Userinfo request failed:
    // Request failed with status 401". Other errors pass through untouched.
    throw velmo::RuntimeError(std::string("Userinfo request failed: ") + e.what());
  }
  co_return object_or_null(user, "the user record");
}

Grantwell::Task<Json> Grantwell::sso_login(Json params) {
  require_dict(params, "params");
  // The same params feed both steps, so a userinfo_url or userinfo_auth_method given for this
  // login applies to get_userinfo too.
  Json token_params = params;
  Json token = co_await fetch_token(std::move(token_params));
  if (token.is_null()) throw velmo::AttributeError("the token answer is None: no access_token");
  const Json access_token = member(token, "access_token");
  if (!truthy(access_token)) {
    // The provider's words may quote the request, credentials included.
    std::vector<std::string> secrets;
    if (const Json secret = member(config, "client_secret"); truthy(secret))
      secrets.push_back(text_form(secret));
    // The logged answer first has its token, secret and code members replaced. Both the log line
    // and the error text go through for_log together with the client secret.
    logger()->error("Token response: {}", for_log(without_secrets(token).dump(), secrets));
    throw velmo::InvalidValueError(
        for_log("Get access_token failed: " + text_form(member(token, "error")) + "[" +
                    text_form(member(token, "error_description")) + "]",
                secrets));
  }
  std::string access = require_text(access_token, "access_token");
  Json user = co_await get_userinfo(std::move(access), std::move(params));
  // token_data is attached only to a truthy record; an empty or null record is returned without
  // it.
  if (truthy(user)) user["token_data"] = std::move(token);
  co_return user;
}

Grantwell::Task<Json> Grantwell::logout(Json token) {
  const Json revoke_url = member(config, "revoke_url");
  const Json redirect = member(config, "logout_redirect_url");
  // logout_redirect_url wins when truthy, else redirect_url is used.
  const Json logout_url = truthy(redirect) ? redirect : member(config, "redirect_url");
  logger()->info("Logout URL: " + text_form(logout_url) + ", Revoke URL: " + text_form(revoke_url));
  // The result of revoke_token is ignored, so a refused revocation does not stop the logout; a
  // thrown error does stop it.
  if (truthy(revoke_url) && truthy(token)) {
    std::string revoked = require_text(token, "token");
    Json no_headers;
    std::string hint = "access_token";
    co_await revoke_token(std::move(revoked), std::move(no_headers), std::move(hint));
  }
  // The kind check comes after the revocation, so a logout address that is not a text throws after
  // the token has already been revoked.
  if (!logout_url.is_string() && !logout_url.is_null())
    throw velmo::TypeError(std::string("the logout address must be a text, not ") +
                           logout_url.type_name());
  co_return logout_url;
}

Grantwell::Task<Json> Grantwell::form_item() { co_return nullptr; }

std::string Grantwell::basic_auth_header(const std::string& client_id,
                                         const std::string& client_secret) {
  // The id and secret are joined with a colon and encoded without escaping: "id" and "s" give
  // "Basic aWQ6cw==".
  return "Basic " + codec::base64_encode(client_id + ":" + client_secret);
}

std::unique_ptr<Grantwell> get_instance(const Json& config) {
  // The factory receives the settings and the path that override_module_path gives for
  // "custom_grantwell".
  return factory::create_factory<Grantwell>().create_instance(
      config, override_module_path("custom_grantwell"));
}

}  // namespace tavlen_velmo::authentication
