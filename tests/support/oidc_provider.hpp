// The OpenID Connect provider that `make test` starts (scripts/services/
// oidc-provider, tests/peers/oidc/server.mjs), and a browser stand-in that
// logs a user in at it.
#pragma once

#include <optional>
#include <string>

#include "tests/support/services.hpp"

namespace velmo::testing {

// The provider's issuer address, from VELMO_TEST_OIDC_ISSUER.
std::optional<std::string> oidc_issuer();

// Why scripts/test-services could not start the provider (VELMO_TEST_OIDC_ERROR),
// as text to append to a failure; empty when it did not say.
std::string oidc_start_failure();

// For use at the top of a test that needs the provider: skips the test when
// it is missing, or fails it when CI=true.
#define VELMO_REQUIRE_OIDC(issuer_variable)                           \
  const auto issuer_variable##_opt = ::velmo::testing::oidc_issuer(); \
  if (!issuer_variable##_opt) {                                       \
    if (::velmo::testing::in_ci())                                    \
      FAIL() << "VELMO_TEST_OIDC_ISSUER is not set in CI"             \
             << ::velmo::testing::oidc_start_failure();               \
    GTEST_SKIP() << "VELMO_TEST_OIDC_ISSUER is not set";              \
  }                                                                   \
  const std::string issuer_variable = *issuer_variable##_opt

// The provider's clients, redirect addresses and discovery document address.
struct OidcClientSettings {
  std::string client_id;
  std::string client_secret;
};
inline const OidcClientSettings kOidcBasicClient{"velmo-basic", "velmo-basic-secret"};
inline const OidcClientSettings kOidcPostClient{"velmo-post", "velmo-post-secret"};
inline constexpr const char* kOidcRedirectUri = "http://127.0.0.1:9/callback";
inline constexpr const char* kOidcPostLogoutRedirectUri = "http://127.0.0.1:9/logged-out";
std::string oidc_discovery_url(const std::string& issuer);

// Opens `authorization_url` as a browser would (cookies kept), signs in as
// `login` on the provider's login page, gives consent, and returns the
// address the provider finally redirects to: kOidcRedirectUri with "code" and
// "state" (or "error"). Throws std::runtime_error when the pages do not lead
// there.
std::string log_in_at_provider(const std::string& authorization_url,
                               const std::string& login = "alice");

// The value of the query parameter `name` of `url`, decoded; empty when absent.
std::string query_parameter(const std::string& url, const std::string& name);

// The provider's second issuer, whose signing key a test may rotate: the same
// clients, accounts and pages under `issuer` + "/rotating". Only one test may
// rotate it, as a rotation changes what every login there is signed with.
std::string rotating_oidc_issuer(const std::string& issuer);

// Makes the rotating issuer sign with a new key, published before the
// previous one, and returns its "kid". With `hold_key_set_until_tokens` > 0,
// the issuer answers key-set requests only once that many token answers have
// gone out since the rotation (20 s at most). Throws std::runtime_error when
// the provider refuses.
std::string rotate_oidc_key(const std::string& issuer, int hold_key_set_until_tokens = 0);

// How often the rotating issuer's key set was requested since its last
// rotation.
int oidc_key_set_fetches(const std::string& issuer);

}  // namespace velmo::testing
