// The test services that `make test` starts (scripts/test-services).
#pragma once

#include <optional>
#include <string>

namespace velmo::testing {

// The URL of the throw-away PostgreSQL server, from VELMO_TEST_PG_URL.
std::optional<std::string> postgres_url();

// For use at the top of a test that needs PostgreSQL: skips the test when the
// server is missing, or fails it when CI=true.
#define VELMO_REQUIRE_POSTGRES(url_variable)                                       \
  const auto url_variable##_opt = ::velmo::testing::postgres_url();                \
  if (!url_variable##_opt) {                                                       \
    if (::velmo::testing::in_ci()) FAIL() << "VELMO_TEST_PG_URL is not set in CI"; \
    GTEST_SKIP() << "VELMO_TEST_PG_URL is not set";                                \
  }                                                                                \
  const std::string url_variable = *url_variable##_opt

bool in_ci();

}  // namespace velmo::testing

namespace velmo::testing {

// The throw-away OpenLDAP directory (scripts/services/slapd), from the
// VELMO_TEST_LDAP_* variables.
struct LdapService {
  std::string url;        // ldap://127.0.0.1:PORT
  std::string base_dns;   // "ou=people,...|ou=staff,..."
  std::string bind_dn;    // the read-only service account
  std::string bind_pwd;   // its password
  std::string user_pwd;   // every test user's password
  std::string ldaps_url;  // ldaps://127.0.0.1:PORT, the same directory over TLS
  std::string ca_file;    // the certificate that ldaps_url presents (PEM)
};
std::optional<LdapService> ldap_service();

// Like VELMO_REQUIRE_POSTGRES, for the directory.
#define VELMO_REQUIRE_LDAP(service_variable)                                         \
  const auto service_variable##_opt = ::velmo::testing::ldap_service();              \
  if (!service_variable##_opt) {                                                     \
    if (::velmo::testing::in_ci()) FAIL() << "VELMO_TEST_LDAP_URL is not set in CI"; \
    GTEST_SKIP() << "VELMO_TEST_LDAP_URL is not set";                                \
  }                                                                                  \
  const ::velmo::testing::LdapService service_variable = *service_variable##_opt

}  // namespace velmo::testing
