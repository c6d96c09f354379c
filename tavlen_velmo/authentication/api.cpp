#include "tavlen_velmo/authentication/api.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>

#include "host/errors.hpp"
#include "host/http/worker.hpp"
#include "host/log.hpp"
#include "host/outgoing.hpp"
#include "host/settings.hpp"
#include "host/users/authentication.hpp"
#include "tavlen_velmo/authentication/claimgate.hpp"
#include "tavlen_velmo/authentication/dirbind.hpp"
#include "tavlen_velmo/authentication/fieldpath.hpp"
#include "tavlen_velmo/authentication/grantwell.hpp"
#include "tavlen_velmo/authentication/json_values.hpp"
#include "tavlen_velmo/authentication/ldap_pool.hpp"
#include "tavlen_velmo/authentication/manage.hpp"
#include "tavlen_velmo/authentication/provider_text.hpp"
#include "tavlen_velmo/authentication/ticketry.hpp"
#include "tavlen_velmo/authentication/utils.hpp"

namespace tavlen_velmo::authentication::api {
namespace {

using boost::asio::awaitable;
using velmo::Json;
using velmo::http::Request;
using velmo::http::Response;

// The directory client's plain error when no service connection can be made.
constexpr std::string_view kLdapUnreachable = "无法建立LDAP连接！";

constexpr std::array<std::string_view, 2> kSecretKeys = {"client_secret", "bind_pwd"};

// The settings that say where a secret goes: the directory server, the OAuth
// 2.0 token, introspection and revocation endpoints, and the OpenID Connect
// discovery document that names the token endpoint.
constexpr std::array<std::string_view, 5> kSecretAddressKeys = {
    "server_address", "token_url", "introspect_url", "revoke_url", "metadata_url"};

// The cookie that binds a login's state to the browser that asked for the
// login address: a state that comes back without it is somebody else's.
constexpr std::string_view kStateCookie = "velmo_sso_state";

// The routes that a browser calls before it holds an access token.
struct PublicRoute {
  std::string_view method;
  std::string_view path;
};
constexpr std::array<PublicRoute, 6> kPublicRoutes = {{
    {"GET", "/login/{origin}"},
    {"GET", "/callback/oauth2"},
    {"GET", "/callback/oidc"},
    {"GET", "/callback/cas"},
    {"POST", "/ldap/login"},
    {"POST", "/logout"},
}};

// The origin of the path, 404 when it names no identity-provider kind.
std::int64_t path_origin(const Request& request) {
  const std::int64_t origin = request.path_int("origin");
  if (!manage::get_origin_name(origin)) {
    throw velmo::HttpError(
        404, request.trans()("i18n_sso.unknown_origin", {{"origin", std::to_string(origin)}}));
  }
  return origin;
}

// The stored settings dictionary, or an empty one when none is stored or the
// stored text is not a JSON object.
Json stored_config(const velmo::users::AuthenticationModel& row) {
  if (!row.config) return Json::object();
  Json parsed = Json::parse(*row.config, nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

// Any stored secret, whatever its kind (a numeric password too), is masked;
// only an unset one (null or the empty text) shows as it is.
Json masked(Json config) {
  for (const std::string_view key : kSecretKeys) {
    const auto found = config.find(key);
    if (found != config.end() && !found->is_null() && *found != "") *found = kSecretMask;
  }
  return config;
}

// Secrets sent back as the mask take the stored values again, but only while
// every address that a secret is sent to is the stored one: otherwise the
// mask would hand the stored secret to a server of the sender's choosing
// (400, the secret must be sent again).
Json with_stored_secrets(const Request& request, Json config, const Json& stored) {
  for (const std::string_view key : kSecretKeys) {
    const auto found = config.find(key);
    if (found == config.end() || *found != kSecretMask) continue;
    const auto kept = stored.find(key);
    if (kept == stored.end()) {
      config.erase(found);
      continue;
    }
    for (const std::string_view address : kSecretAddressKeys) {
      if (member(config, address) != member(stored, address)) {
        throw velmo::HttpError(
            400, request.trans()(
                     "i18n_sso.invalid_config",
                     {{"reason", "\"" + std::string(key) + "\" must be sent again: \"" +
                                     std::string(address) + "\" is not the stored address"}}));
      }
    }
    *found = *kept;
  }
  return config;
}

Json settings_answer(std::int64_t origin,
                     const std::optional<velmo::users::AuthenticationModel>& row) {
  return Json{{"origin", origin},
              {"name", *manage::get_origin_name(origin)},
              {"enable", row ? row->enable : false},
              {"config", row && row->config ? masked(stored_config(*row)) : Json(nullptr)}};
}

awaitable<Response> read_config(Request& request) {
  request.current_admin();
  const std::int64_t origin = path_origin(request);
  const auto row = velmo::users::get_authentication(request.session(), origin);
  co_return velmo::http::json_response(settings_answer(origin, row));
}

awaitable<Response> save_config(Request& request) {
  request.current_admin();
  const std::int64_t origin = path_origin(request);
  const Json body = request.json();
  if (!body.is_object()) throw velmo::ValidationError("the body must be a JSON object");
  const auto config = body.find("config");
  if (config == body.end() || !config->is_object()) {
    throw velmo::ValidationError("config: a dictionary is required");
  }
  const auto enable = body.find("enable");
  if (enable != body.end() && !enable->is_boolean()) {
    throw velmo::ValidationError("enable: a boolean is required");
  }

  velmo::db::Session& session = request.session();
  const auto stored = velmo::users::get_authentication(session, origin);
  velmo::users::AuthenticationModel row = stored.value_or(velmo::users::AuthenticationModel{});
  row.id = origin;
  row.name = *manage::get_origin_name(origin);
  row.config =
      with_stored_secrets(request, *config, stored ? stored_config(*stored) : Json::object())
          .dump();
  row.enable = enable != body.end() && enable->get<bool>();
  velmo::users::save_authentication(session, row);
  co_return velmo::http::json_response(settings_answer(origin, row));
}

// The settings of an enabled identity provider; 400 when it is not configured
// or disabled.
Json enabled_config(Request& request, std::int64_t origin) {
  const auto row = velmo::users::get_authentication(request.session(), origin);
  const std::string name = *manage::get_origin_name(origin);
  if (!row || !row->config) {
    throw velmo::HttpError(400, request.trans()("i18n_sso.not_configured", {{"name", name}}));
  }
  if (!row->enable) {
    throw velmo::HttpError(400, request.trans()("i18n_sso.disabled", {{"name", name}}));
  }
  return stored_config(*row);
}

// Which failures of a provider step mean that the stored settings cannot
// build a working client (a 400 that says why) rather than a provider failure.
enum class SettingsFaults {
  kTypeErrors,          // a missing or mistyped setting
  kTypeAndValueErrors,  // also a setting the client refuses (a failed address check)
};

// The failure of a provider step, logged: its text may quote the provider.
void log_provider_failure(const std::exception& e) {
  velmo::get_logger("tavlen_velmo.authentication.api")
      ->warn("identity provider failed: {}", for_log(e.what()));
}

// Answers the failure that is being handled: an HttpError as it is, any
// other failure once a stop has cancelled the outgoing exchanges as a 503
// that says so, a settings fault as a 400 with its reason, a provider whose
// exchanges stayed at its cap for as long as a request waits as a 503,
// anything else as a 502 that names no internals (the cause goes to the log,
// masked and cut).
// REQUIRES: called inside a catch handler.
[[noreturn]] void answer_failure(const Request& request, SettingsFaults faults) {
  try {
    throw;
  } catch (const velmo::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    // Once a stop has ended the exchanges with providers, what failed is the
    // stop's doing, whatever the failure says.
    if (velmo::outgoing::stopping()) {
      log_provider_failure(e);
      throw velmo::HttpError(503, request.trans()("i18n_sso.host_stopping"));
    }
  }
  try {
    throw;
  } catch (const velmo::OutgoingBusyError& e) {
    log_provider_failure(e);
    throw velmo::HttpError(503, request.trans()("i18n_sso.provider_busy"));
  } catch (const velmo::AnswerKindError& e) {
    // The provider's answer is at fault, not its settings.
    log_provider_failure(e);
  } catch (const velmo::UnreadableAnswerError& e) {
    log_provider_failure(e);
  } catch (const velmo::TypeError& e) {
    throw velmo::HttpError(400, request.trans()("i18n_sso.invalid_config", {{"reason", e.what()}}));
  } catch (const velmo::InvalidValueError& e) {
    if (faults == SettingsFaults::kTypeAndValueErrors) {
      throw velmo::HttpError(400,
                             request.trans()("i18n_sso.invalid_config", {{"reason", e.what()}}));
    }
    log_provider_failure(e);
  } catch (const std::exception& e) {
    log_provider_failure(e);
  }
  throw velmo::HttpError(502, request.trans()("i18n_sso.provider_error"));
}

// Checks the settings in the body's "config", or the stored ones without it.
awaitable<Response> check_config(Request& request) {
  request.current_admin();
  const std::int64_t origin = path_origin(request);
  const auto stored = velmo::users::get_authentication(request.session(), origin);
  const Json stored_settings = stored ? stored_config(*stored) : Json::object();
  Json config = stored_settings;
  if (!request.body().empty()) {
    const Json body = request.json();
    if (!body.is_object()) throw velmo::ValidationError("the body must be a JSON object");
    const auto sent = body.find("config");
    if (sent != body.end()) {
      if (!sent->is_object()) throw velmo::ValidationError("config: a dictionary is required");
      config = with_stored_secrets(request, *sent, stored_settings);
    }
  }
  request.close_session();

  bool valid = false;
  try {
    valid = co_await manage::validate_config(origin, config, request);
  } catch (...) {
    answer_failure(request, SettingsFaults::kTypeAndValueErrors);
  }
  co_return velmo::http::json_response(Json{{"origin", origin}, {"valid", valid}});
}

// The value of the cookie `name` that the browser sent, or none.
std::optional<std::string_view> cookie(const Request& request, std::string_view name) {
  std::string_view pairs = request.header("Cookie");
  while (!pairs.empty()) {
    const auto end = std::min(pairs.find(';'), pairs.size());
    std::string_view pair = pairs.substr(0, end);
    pairs.remove_prefix(std::min(end + 1, pairs.size()));
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      return pair.substr(equals + 1);
    }
  }
  return std::nullopt;
}

// A state that this server issued for `prefix`, not expired and not used yet,
// brought back by the browser that asked for it (its cookie holds the same
// state); used up here. Anything else is a 400: a forged return, or the
// return link of somebody else's login, logs nobody in.
utils::PendingLogin consume_state(const Request& request, std::string_view prefix) {
  const auto state = request.query("state");
  const auto bound = cookie(request, kStateCookie);
  const bool same_browser = state && bound && bound->size() == state->size() &&
                            CRYPTO_memcmp(bound->data(), state->data(), state->size()) == 0;
  std::optional<utils::PendingLogin> login;
  if (same_browser && state->starts_with(std::string(prefix) + "_")) {
    login = utils::consume_login(*state);
  }
  if (!login) throw velmo::HttpError(400, request.trans()("i18n_sso.state_invalid"));
  return *login;
}

// A CAS return carries no state of ours (its service address is fixed by the
// settings), so the browser's cookie alone must hold a login that this server
// started, not expired and not used yet; it is used up here.
void consume_cas_login(const Request& request) {
  const auto bound = cookie(request, kStateCookie);
  const bool ours = bound && bound->starts_with("cas_state_") && utils::consume_state(*bound);
  if (!ours) throw velmo::HttpError(400, request.trans()("i18n_sso.state_invalid"));
}

std::string required_query(const Request& request, const char* name) {
  auto value = request.query(name);
  if (!value || value->empty()) throw velmo::ValidationError(std::string(name) + " is required");
  return *value;
}

// Whether the account that `mapping` takes from `record` is a whole number
// read as floating point beyond the range in which every whole number is
// exact (2^53): the JSON reader gives such a number for an integer of more
// than 64 bits, and two different accounts could then map to one user.
bool inexact_account(const Json& record, const Json& mapping) {
  const Json path = member(mapping, "account");
  if (!record.is_object() || !path.is_string()) return false;
  const Json account = fieldpath::Fieldpath::_get_nested_value(record, path);
  if (!account.is_number_float()) return false;
  const double value = account.get<double>();
  constexpr double kExactWholeNumbers = 9007199254740992.0;  // 2^53
  return std::isfinite(value) && std::trunc(value) == value &&
         std::fabs(value) >= kExactWholeNumbers;
}

// Maps the provider's record with the stored mapping, puts the token answer
// beside it and logs the user in.
awaitable<Response> finish_login(Request& request, std::int64_t origin, const Json& config,
                                 const Json& record, const Json& token_data) {
  if (!record.is_object() || record.empty()) {
    throw velmo::HttpError(400, request.trans()("i18n_sso.login_failed"));
  }
  const auto mapping_member = config.find("mapping");
  std::optional<std::string> mapping_text;
  if (mapping_member != config.end() && mapping_member->is_string()) {
    mapping_text = mapping_member->get<std::string>();
  } else if (mapping_member != config.end() && mapping_member->is_object()) {
    mapping_text = mapping_member->dump();
  }
  const Json mapping = manage::get_user_mapping(mapping_text).value_or(Json(nullptr));
  if (inexact_account(record, mapping)) {
    throw velmo::HttpError(400, request.trans()("i18n_sso.account_inexact"));
  }
  Json user_data;
  try {
    user_data = manage::get_user_info(record, mapping);
  } catch (...) {
    answer_failure(request, SettingsFaults::kTypeErrors);  // a mapping path that is no text
  }
  // Usually a mapping that does not fit the provider's records: say so rather
  // than let the user store refuse an empty account.
  if (!authentication::truthy(member(user_data, "account"))) {
    throw velmo::HttpError(400, request.trans()("i18n_sso.no_account"));
  }
  if (!token_data.is_null()) user_data["token_data"] = token_data;
  const velmo::security::Token token =
      co_await manage::platform_login(request.session(), request.trans(), origin, user_data);
  co_return velmo::http::json_response(token.to_json());
}

// The state of a login address, when it carries one that this server made.
std::optional<std::string> state_of(const std::string& url) {
  const auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::nullopt;
  const auto found = parsed->params().find("state");
  if (found == parsed->params().end() || !(*found).has_value) return std::nullopt;
  const std::string state = (*found).value;
  const bool issued = state.starts_with("oauth2_state_") || state.starts_with("oidc_state_");
  return issued ? std::optional<std::string>(state) : std::nullopt;
}

awaitable<Response> login_address(Request& request) {
  const std::int64_t origin = path_origin(request);
  const Json config = enabled_config(request, origin);
  request.close_session();
  std::string url;
  try {
    url = co_await manage::login_url(request, origin, config);
  } catch (...) {
    answer_failure(request, SettingsFaults::kTypeAndValueErrors);
  }
  Response answer = velmo::http::json_response(Json{{"origin", origin}, {"url", url}});
  // The browser keeps the state in a cookie that only this server reads and
  // that other sites cannot make it send with a forged return.
  const auto state =
      origin == manage::kOriginCas ? utils::generate_state("cas_state") : state_of(url);
  if (state) {
    // Path=/: behind a proxy that serves the API under a prefix of its own,
    // the return route's path is not known here.
    const bool secure = velmo::settings().PUBLIC_URL.starts_with("https://");
    answer.set_header("Set-Cookie",
                      std::string(kStateCookie) + "=" + *state +
                          "; Max-Age=" + std::to_string(utils::kStateLifetime.count()) +
                          "; Path=/; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : ""));
  }
  co_return answer;
}

// What a provider's return with an authorization code brings: the code, once
// the state is checked and used up, the secrets kept with the state, and the
// provider's settings.
struct CodeReturn {
  std::string code;
  utils::PendingLogin login;
  Json config;
};

// A return that carries the provider's refusal ends the login it belongs to
// with a 400 that names the provider's error and description.
void refuse_provider_error(const Request& request, std::string_view state_prefix) {
  const auto error = request.query("error");
  if (!error) return;
  consume_state(request, state_prefix);
  const std::string description = request.query("error_description").value_or("");
  throw velmo::HttpError(400, description.empty()
                                  ? request.trans()("i18n_sso.provider_refused_plain",
                                                    {{"error", for_display(*error)}})
                                  : request.trans()("i18n_sso.provider_refused",
                                                    {{"error", for_display(*error)},
                                                     {"description", for_display(description)}}));
}

CodeReturn accept_code(Request& request, std::string_view state_prefix, std::int64_t origin) {
  refuse_provider_error(request, state_prefix);
  CodeReturn accepted;
  accepted.code = required_query(request, "code");
  accepted.login = consume_state(request, state_prefix);
  accepted.config = enabled_config(request, origin);
  // The exchanges with the provider take a while: the connection goes back.
  request.close_session();
  return accepted;
}

awaitable<Response> oauth2_return(Request& request) {
  const auto [code, login, config] = accept_code(request, "oauth2_state", manage::kOriginOauth2);
  Json record;
  try {
    const auto client = get_instance(config);
    Json params = {{"code", code}};
    if (login.code_verifier) params["extra"] = {{"code_verifier", *login.code_verifier}};
    record = co_await client->sso_login(params);
  } catch (...) {
    answer_failure(request, SettingsFaults::kTypeErrors);
  }
  const Json token_data =
      record.is_object() && record.contains("token_data") ? record.at("token_data") : Json(nullptr);
  co_return co_await finish_login(request, manage::kOriginOauth2, config, record, token_data);
}

// The user record of an OpenID Connect return: the ID token of the token
// answer must pass the client's check and carry the nonce of this login
// before anything of the login is believed, and the userinfo must be of the
// ID token's subject.
awaitable<Json> oidc_record(Claimgate& client, Json tokens, std::optional<std::string> nonce) {
  const Json id_token = member(tokens, "id_token");
  if (!id_token.is_string()) throw velmo::InvalidValueError("the token answer holds no id_token");
  const Json claims = co_await client.validate_id_token(id_token.get<std::string>());
  if (nonce && member(claims, "nonce") != *nonce)
    throw velmo::InvalidValueError("the ID token does not carry the nonce of this login");
  const Json subject = member(claims, "sub");
  if (!subject.is_string()) throw velmo::InvalidValueError("the ID token names no subject");
  const Json access_token = member(tokens, "access_token");
  if (!access_token.is_string()) co_return nullptr;
  Json record = co_await client.get_userinfo(access_token.get<std::string>());
  if (record.is_object() && member(record, "sub") != subject)
    throw velmo::InvalidValueError("the userinfo is not of the ID token's subject");
  co_return record;
}

awaitable<Response> oidc_return(Request& request) {
  const auto [code, login, config] = accept_code(request, "oidc_state", manage::kOriginOidc);
  Json tokens;
  Json record;
  try {
    const auto client = get_oidc_instance(config);
    Json params = {{"code", code}};
    if (login.code_verifier) params["code_verifier"] = *login.code_verifier;
    tokens = co_await client->get_tokens(params);
    record = co_await oidc_record(*client, tokens, login.nonce);
  } catch (...) {
    answer_failure(request, SettingsFaults::kTypeErrors);
  }
  co_return co_await finish_login(request, manage::kOriginOidc, config, record, tokens);
}

awaitable<Response> cas_return(Request& request) {
  const std::string ticket = required_query(request, "ticket");
  consume_cas_login(request);
  const Json config = enabled_config(request, manage::kOriginCas);
  request.close_session();
  Json record;
  try {
    Ticketry client(member(config, "idpUri"), member(config, "casCallbackDomain"));
    const std::optional<Json> found = co_await client.validate_ticket(ticket, &request);
    record = found.value_or(Json(nullptr));
  } catch (...) {
    answer_failure(request, SettingsFaults::kTypeErrors);
  }
  co_return co_await finish_login(request, manage::kOriginCas, config, record, nullptr);
}

// The directory's own refusals (unknown user, wrong or empty password) are
// the user's; anything else is the directory's failure.
bool is_login_refusal(const velmo::Error& e) {
  return typeid(e) == typeid(velmo::Error) && std::string_view(e.what()) != kLdapUnreachable;
}

awaitable<Response> ldap_login(Request& request) {
  const Json body = request.json();
  const auto text = [&](const char* name) {
    const auto found = body.is_object() ? body.find(name) : body.end();
    if (!body.is_object() || found == body.end() || !found->is_string()) {
      throw velmo::ValidationError(std::string(name) + ": a text is required");
    }
    return found->get<std::string>();
  };
  const std::string username = text("username");
  const std::string password = text("password");
  const Json config = enabled_config(request, manage::kOriginLdap);
  request.close_session();

  auto authenticate = [config, username, password] {
    const auto client = get_ldap_instance(config);
    return client->authenticate_user(username, password);
  };
  Json record;
  try {
    record = co_await ldap_pool::run(member(config, "server_address"), authenticate);
  } catch (const velmo::Error& e) {
    if (is_login_refusal(e)) {
      throw velmo::HttpError(400, request.trans()("i18n_login.account_pwd_error"));
    }
    answer_failure(request, SettingsFaults::kTypeErrors);
  } catch (...) {
    answer_failure(request, SettingsFaults::kTypeErrors);
  }
  co_return co_await finish_login(request, manage::kOriginLdap, config, record, nullptr);
}

awaitable<Response> sso_logout(Request& request) {
  const auto dto = velmo::users::LogoutSchema::from_json(request.json());
  std::optional<std::string> address;
  try {
    address = co_await manage::logout(request.session(), request, dto);
  } catch (const velmo::InvalidValueError& e) {
    // Only the token data's own format is refused this way before a request.
    if (std::string_view(e.what()) == "Invalid token data format") {
      throw velmo::HttpError(400, e.what());
    }
    answer_failure(request, SettingsFaults::kTypeErrors);
  } catch (...) {
    answer_failure(request, SettingsFaults::kTypeErrors);
  }
  co_return velmo::http::json_response(
      Json{{"origin", dto.origin}, {"url", address ? Json(*address) : Json(nullptr)}});
}

}  // namespace

velmo::http::Router& router() {
  static velmo::http::Router instance = [] {
    velmo::http::Router r("/system/authentication", {"system/authentication"});
    r.get("/config/{origin}", "read_config", read_config, {.administrators_only = true});
    r.put("/config/{origin}", "save_config", save_config, {.administrators_only = true});
    r.post("/config/{origin}/check", "check_config", check_config, {.administrators_only = true});
    r.get("/login/{origin}", "login_address", login_address);
    r.get("/callback/oauth2", "oauth2_return", oauth2_return);
    r.get("/callback/oidc", "oidc_return", oidc_return);
    r.get("/callback/cas", "cas_return", cas_return);
    r.post("/ldap/login", "ldap_login", ldap_login,
           {.max_body_bytes = velmo::http::kCredentialsBodyBytes});
    r.post("/logout", "sso_logout", sso_logout,
           {.max_body_bytes = velmo::http::kCredentialsBodyBytes});
    return r;
  }();
  return instance;
}

void add_public_paths(velmo::http::Application& app, std::string_view prefix) {
  const std::string base = std::string(prefix) + router().prefix;
  for (const PublicRoute& route : kPublicRoutes) {
    app.add_public_path(route.method, base + std::string(route.path));
  }
}

}  // namespace tavlen_velmo::authentication::api
