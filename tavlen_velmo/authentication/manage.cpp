/*
 * Dispatches on the origin number to the CAS, OpenID Connect, LDAP and OAuth 2.0 clients, building
 * a new client from the settings for each call; LDAP work goes through ldap_pool so that the
 * request loop never waits on a directory. platform_login looks up the link for origin and account
 * and creates the user and link together when there is none. It then checks that the linked user
 * is the one the link was made for, has a workspace and is enabled before it issues a token. The
 * mapping helpers read an administrator's JSON mapping and fall back to a default one.
 */
#include "tavlen_velmo/authentication/manage.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "host/errors.hpp"
#include "host/settings.hpp"
#include "host/users/user.hpp"
#include "host/users/user_platform.hpp"
#include "tavlen_velmo/authentication/claimgate.hpp"
#include "tavlen_velmo/authentication/dirbind.hpp"
#include "tavlen_velmo/authentication/fieldpath.hpp"
#include "tavlen_velmo/authentication/grantwell.hpp"
#include "tavlen_velmo/authentication/json_values.hpp"
#include "tavlen_velmo/authentication/ldap_pool.hpp"
#include "tavlen_velmo/authentication/ticketry.hpp"

namespace tavlen_velmo::authentication::manage {
namespace {

using velmo::Json;

// New external users land in the first workspace.
constexpr std::int64_t kDefaultWorkspace = 1;

// A text entry that is present and not empty.
std::optional<std::string> filled_text(const Json& user_data, const char* key) {
  const auto found = user_data.find(key);
  // A value that is not a text counts as absent, so a numeric "name" falls back just like a
  // missing one.
  if (found == user_data.end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string default_email(const std::string& account, std::int64_t origin) {
  return account + "@sso." + get_origin_name(origin).value_or("None") + ".local";
}

Ticketry cas_client(const Json& settings) {
  return Ticketry(member(settings, "idpUri"), member(settings, "casCallbackDomain"));
}

// The entry `key` of the token data that the login handed out, null when the
// data is empty or lacks it.
Json token_data_entry(const std::optional<std::string>& data, const char* key) {
  if (!data || data->empty()) return nullptr;
  // Parsing without exceptions turns text that is not JSON into a value that is not an object, so
  // it gets the same error as a JSON array.
  const Json parsed = Json::parse(*data, nullptr, false);
  if (!parsed.is_object()) throw velmo::InvalidValueError("Invalid token data format");
  return member(parsed, key);
}

Json default_mapping() {
  return Json{{"account", "username"}, {"email", "email"}, {"name", "name"}};
}

}  // namespace

std::optional<std::string> get_origin_name(std::int64_t origin) {
  // Origin 0 and anything outside 1..5 have no name; origin 4 reads index 3, "oauth2".
  if (origin == 0 || origin > static_cast<std::int64_t>(origin_text_list.size()) || origin < 1) {
    return std::nullopt;
  }
  return std::string(origin_text_list[origin - 1]);
}

std::int64_t get_name_origin(std::string_view name) {
  const auto found = std::find(origin_text_list.begin(), origin_text_list.end(), name);
  if (found == origin_text_list.end()) {
    throw velmo::InvalidValueError("'" + std::string(name) + "' is not in list");
  }
  // Position plus 1: "cas" gives 1 and "saml2" gives 5; the comparison is exact, so "LDAP" throws.
  return (found - origin_text_list.begin()) + 1;
}

boost::asio::awaitable<bool> validate_saml2(const Json& data_dict) {
  require_dict(data_dict, "data_dict");
  co_return true;
}

boost::asio::awaitable<bool> validate_config(std::int64_t type, const Json& data_dict,
                                             velmo::http::Request& request) {
  require_dict(data_dict, "data_dict");
  if (type == kOriginCas) {
    Ticketry client = cas_client(data_dict);
    co_return co_await client.validate_cas(&request);
  }
  if (type == kOriginOidc) {
    const auto client = get_oidc_instance(data_dict);
    co_return co_await client->validate_oidc();
  }
  if (type == kOriginLdap) {
    // The test connection may wait on the directory: not on the request loop.
    auto test = [data_dict] { return get_ldap_instance(data_dict)->test_connection(); };
    // The server address as stored keys the per-server cap, so a busy server throws 503 before any
    // connection is made.
    const Json result = co_await ldap_pool::run(member(data_dict, "server_address"), test);
    // Only a "success" member equal to true passes; a missing member is null and gives false.
    co_return member(result, "success") == true;
  }
  if (type == kOriginOauth2) {
    const auto client = get_instance(data_dict);
    co_return co_await client->validate_oauth2();
  }
  if (type == kOriginSaml2) co_return co_await validate_saml2(data_dict);
  co_return false;
}

boost::asio::awaitable<std::string> login_url(velmo::http::Request& request, std::int64_t origin,
                                              const Json& data_dict) {
  require_dict(data_dict, "data_dict");
  if (origin == kOriginCas) co_return cas_client(data_dict).get_login_url(&request);
  if (origin == kOriginOidc) {
    const auto client = get_oidc_instance(data_dict);
    Json params = Json::object();
    co_return co_await client->get_authorization_url(params);
  }
  if (origin == kOriginOauth2) {
    const auto client = get_instance(data_dict);
    co_return client->build_authorize_url(Json::object());
  }
  // LDAP, SAML 2.0 and unknown origins have no browser login address.
  co_return std::string();
}

boost::asio::awaitable<std::optional<std::string>> logout(
    velmo::db::Session& session, velmo::http::Request& request,
    const std::optional<velmo::users::LogoutSchema>& dto) {
  // A missing body and origin 0 both return before the database is read.
  if (!dto || dto->origin == 0) co_return std::nullopt;
  const auto row = velmo::users::get_authentication(session, dto->origin);
  if (!row) {
    throw velmo::HttpError(
        400, request.trans()("i18n_sso.not_configured",
                             {{"name", get_origin_name(dto->origin).value_or("None")}}));
  }
  const Json settings = Json::parse(row->config.value_or(""));

  Json address;
  // CAS returns its address directly; for OpenID Connect and OAuth 2.0 a result that is not a text
  // becomes none, as do origins without a branch.
  if (dto->origin == kOriginCas) {
    co_return cas_client(settings).get_logout_url(&request);
  } else if (dto->origin == kOriginOidc) {
    Json id_token = token_data_entry(dto->data, "id_token");
    const auto client = get_oidc_instance(settings);
    address = co_await client->logout(id_token);
  } else if (dto->origin == kOriginOauth2) {
    Json access_token = token_data_entry(dto->data, "access_token");
    const auto client = get_instance(settings);
    address = co_await client->logout(access_token);
  }
  if (address.is_string()) co_return address.get<std::string>();
  co_return std::nullopt;
}

boost::asio::awaitable<velmo::security::Token> platform_login(velmo::db::Session& session,
                                                              const velmo::i18n::Trans& trans,
                                                              std::int64_t origin,
                                                              const Json& user_data) {
  require_dict(user_data, "user_data");
  std::optional<std::string> account;
  // An absent or null account leaves it unset; a value of any other kind that is not a text is
  // refused.
  if (const auto found = user_data.find("account"); found != user_data.end() && !found->is_null()) {
    if (!found->is_string()) throw velmo::TypeError("account must be a text");
    account = found->get<std::string>();
  }
  const auto token_data = user_data.find("token_data");
  // Links and users keep the origin in an int: a wider number must not wrap
  // onto the links of another origin.
  if (origin < std::numeric_limits<int>::min() || origin > std::numeric_limits<int>::max()) {
    throw velmo::InvalidValueError("origin out of range: " + std::to_string(origin));
  }
  const int link_origin = static_cast<int>(origin);

  // Without an account there is no link to find; the user store refuses the
  // empty account below.
  auto link =
      account ? velmo::users::get_user_platform(session, link_origin, *account) : std::nullopt;
  if (!link) {
    velmo::users::UserCreator record;
    record.account = account.value_or("");
    // An empty or non-text name falls back to the account, and an empty or missing e-mail to the
    // address built from account and origin.
    record.name = filled_text(user_data, "name").value_or(record.account);
    record.email = filled_text(user_data, "email").value_or(default_email(record.account, origin));
    record.status = velmo::users::kStatusEnabled;
    record.origin = link_origin;
    record.oid = kDefaultWorkspace;
    record.oid_list = {kDefaultWorkspace};
    // The user comes with its link: a login of the same account that arrives
    // at the same time and finds the user made finds it linked, and logs in.
    link = co_await velmo::users::user_create_linked(session, record, record.account, trans);
  }
  auto user = velmo::users::get_user_by_account(session, link->platform_uid);
  // The link names the host user it was made for: a user of the same account
  // made later (after the linked one was removed) is somebody else.
  if (user && user->id != link->uid) user.reset();

  if (!user) throw velmo::HttpError(400, trans("i18n_login.account_pwd_error"));
  // A missing workspace and workspace 0 both mean that the user has none.
  if (!user->oid || *user->oid == 0) {
    throw velmo::HttpError(
        400, trans("i18n_login.no_associated_ws", {{"msg", trans("i18n_concat_admin")}}));
  }
  if (user->status != velmo::users::kStatusEnabled) {
    throw velmo::HttpError(400,
                           trans("i18n_login.user_disable", {{"msg", trans("i18n_concat_admin")}}));
  }

  const std::chrono::minutes validity(velmo::settings().ACCESS_TOKEN_EXPIRE_MINUTES);
  velmo::security::Token token;
  token.access_token = velmo::security::create_access_token(user->to_dict(), validity);
  // token_data goes back unchanged; a missing entry becomes null.
  token.platform_info = token_data == user_data.end() ? Json(nullptr) : *token_data;
  co_return token;
}

std::optional<Json> get_user_mapping(const std::optional<std::string>& mapping_json) {
  // None and the empty text both give the default mapping.
  if (!mapping_json || mapping_json->empty()) return default_mapping();
  Json parsed = Json::parse(*mapping_json, nullptr, false);
  if (parsed.is_object()) return parsed;
  // Only the JSON literal null gives none.
  if (parsed.is_null()) return std::nullopt;
  // Not JSON (parsed is discarded then), or JSON of another kind.
  return default_mapping();
}

std::optional<Json> get_user_mapping() { return get_user_mapping(std::nullopt); }

Json get_user_info(const Json& user_data, const Json& mapping) {
  require_dict(user_data, "user_data");
  require_dict(mapping, "mapping");
  // An empty record is returned as it is, but only after both kind checks, so a mapping that is
  // not a dictionary still throws.
  if (user_data.empty()) return user_data;
  return fieldpath::Fieldpath::map_nested_user_data(user_data, mapping);
}

}  // namespace tavlen_velmo::authentication::manage
