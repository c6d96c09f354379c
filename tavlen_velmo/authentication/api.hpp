// The pack's authentication API: single sign-on routes under
// "/system/authentication", mounted with the pack.
//
// Administrators (403 for anyone else) read and save the settings of one
// identity provider under "/config/{origin}" ({"enable", "config"}; the
// attribute mapping is the setting "mapping") and check them under
// "/config/{origin}/check"; secrets ("client_secret", "bind_pwd") are answered
// masked, and a save or check that sends the mask back keeps the stored value.
//
// Public routes (no access token; see add_public_paths): the login address of
// an enabled provider ("/login/{origin}"), the provider's return with a code
// or ticket ("/callback/oauth2", "/callback/oidc", "/callback/cas"), the LDAP
// login with account and password ("/ldap/login"), each answering the host's
// Token, and the logout ("/logout"), answering the provider's address. The
// state of an OAuth 2.0 or OpenID Connect login is checked and used up on
// return; the browser holds it in the cookie "velmo_sso_state" (Path=/, and
// Secure when the setting PUBLIC_URL is an https address). Both logins use
// PKCE (S256): the code verifier kept with the state goes with the token
// request, so a code redeemed under another login's state is refused by the
// provider. An OpenID Connect return logs nobody in unless its ID token
// passes the client's check and carries the nonce kept with the state, and
// the userinfo is of the token's subject. A return with the provider's
// "error" is a 400 naming it. A disabled or unconfigured provider is a 400; a
// provider whose exchanges stay at their cap for as long as a request may
// wait for one is a 503 (velmo::outgoing), and so is a login whose exchange a
// stop of the host cancelled; a provider that cannot be reached, gives an
// unusable answer or an ID token that fails the check is a 502 whose detail
// names no internals.
#pragma once

#include <string_view>

#include "host/http/application.hpp"
#include "host/http/router.hpp"

namespace tavlen_velmo::authentication::api {

velmo::http::Router& router();

// Puts the public routes of router(), mounted under `prefix`, on the
// application's public list.
void add_public_paths(velmo::http::Application& app, std::string_view prefix);

// What stands in place of a stored secret in the answers.
inline constexpr std::string_view kSecretMask = "******";

}  // namespace tavlen_velmo::authentication::api
