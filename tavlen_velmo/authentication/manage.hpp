// The login manager of single sign-on: numbers the identity-provider kinds
// (origins), checks an administrator's settings for one of them, builds login
// and logout addresses, maps a provider's user record to host user fields, and
// turns a confirmed external identity into a host user and access token.
//
// Every call that needs an identity-provider client builds a new one and drops
// it afterwards; the module keeps no state and logs nothing. The coroutines run
// on the request loop; the LDAP connection test runs on the directory pool
// (ldap_pool.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/db/session.hpp"
#include "host/http/request.hpp"
#include "host/i18n/trans.hpp"
#include "host/json.hpp"
#include "host/security/tokens.hpp"
#include "host/users/authentication.hpp"

namespace tavlen_velmo::authentication::manage {

// The origin numbers: a name's position in this list, plus 1.
inline constexpr std::array<std::string_view, 5> origin_text_list = {"cas", "oidc", "ldap",
                                                                     "oauth2", "saml2"};
inline constexpr std::int64_t kOriginCas = 1;
inline constexpr std::int64_t kOriginOidc = 2;
inline constexpr std::int64_t kOriginLdap = 3;
inline constexpr std::int64_t kOriginOauth2 = 4;
inline constexpr std::int64_t kOriginSaml2 = 5;

// The name of an origin ("cas" ... "saml2"), or none outside 1..5.
std::optional<std::string> get_origin_name(std::int64_t origin);

// The origin of a name, compared exactly (case included). Throws
// InvalidValueError for a name that is not in origin_text_list.
std::int64_t get_name_origin(std::string_view name);

// Checks the settings of one identity provider: CAS, OpenID Connect and
// OAuth 2.0 by checking their server address (true, or InvalidValueError with
// the check's message), LDAP by a test connection (false when the server
// cannot be reached or refuses the service account; HttpError 503 when that
// server already has its cap of calls in flight), SAML 2.0 always true,
// any other type false. Throws TypeError when `data_dict` is not a dictionary,
// or when CAS settings lack "idpUri" or "casCallbackDomain" as texts;
// InvalidValueError "authorize_url is required" for OAuth 2.0 settings
// without it. `request` goes only to the CAS client.
boost::asio::awaitable<bool> validate_config(std::int64_t type, const velmo::Json& data_dict,
                                             velmo::http::Request& request);

// SAML 2.0 settings need no check: true. Throws TypeError for a non-dictionary.
boost::asio::awaitable<bool> validate_saml2(const velmo::Json& data_dict);

// The address at which a browser starts a login: the CAS login address, the
// OpenID Connect authorization address (read from the provider's discovery
// document, whose fetch failures pass through) or the OAuth 2.0
// authorization address; the empty text for LDAP, SAML 2.0 and any other
// origin. Throws like validate_config for settings that cannot build a client.
boost::asio::awaitable<std::string> login_url(velmo::http::Request& request, std::int64_t origin,
                                              const velmo::Json& data_dict);

// Turns a confirmed external identity into a host access token. `user_data`
// holds "account" (the external account: the key of the link and the host
// account), optional "name" and "email", and optional "token_data" (handed
// back unchanged as platform_info).
//
// The first login of an account under an origin creates the host user
// (workspace 1, enabled; the name falls back to the account, the e-mail to
// "<account>@sso.<origin name>.local") and records the link. The user store
// refuses an account that exists already (HttpError 400), so an external
// account never takes over a host account of the same name; a link whose host
// user has gone, or been replaced by another user of that account, is refused
// too. Refusals are HttpError 400 with a translated detail: no such user
// ("i18n_login.account_pwd_error"), no workspace
// ("i18n_login.no_associated_ws"), disabled ("i18n_login.user_disable").
// Throws TypeError when `user_data` is not a dictionary or its "account" is
// neither a text nor absent, InvalidValueError for an origin beyond int.
boost::asio::awaitable<velmo::security::Token> platform_login(velmo::db::Session& session,
                                                              const velmo::i18n::Trans& trans,
                                                              std::int64_t origin,
                                                              const velmo::Json& user_data);

// The address a browser goes to after logging out at the identity provider,
// or none: the CAS logout address, the OpenID Connect end-session address for
// the "id_token" of the token data, or, for OAuth 2.0, the configured logout
// address after revoking the token data's "access_token" at the provider.
// None without a body, for origin 0 (no database read) and for origins
// without a logout of their own. Throws HttpError 400 with a translated detail
// when no settings are stored for the origin, InvalidValueError "Invalid token
// data format" when the token data of OpenID Connect or OAuth 2.0 is not a
// JSON object; the clients' failures pass through.
boost::asio::awaitable<std::optional<std::string>> logout(
    velmo::db::Session& session, velmo::http::Request& request,
    const std::optional<velmo::users::LogoutSchema>& dto);

// The attribute mapping read from its JSON text: the default mapping
// ("account" <- "username", "email" <- "email", "name" <- "name") for none,
// the empty text and anything that is not a JSON object; none for the JSON
// literal null (with which get_user_info then fails).
std::optional<velmo::Json> get_user_mapping(const std::optional<std::string>& mapping_json);
std::optional<velmo::Json> get_user_mapping();

// The provider's user record reduced to host fields by `mapping` (see
// fieldpath.hpp). An empty record gives an empty result. Throws TypeError when
// either argument is not a dictionary or a mapping value is not a text.
velmo::Json get_user_info(const velmo::Json& user_data, const velmo::Json& mapping);

}  // namespace tavlen_velmo::authentication::manage
