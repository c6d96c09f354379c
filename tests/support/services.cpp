/*
 * Reads the test services' settings from the environment. An unset or empty VELMO_TEST_PG_URL or
 * VELMO_TEST_LDAP_URL means that service is absent, and CI counts only when it is exactly "true".
 */
#include "tests/support/services.hpp"

#include <cstdlib>
#include <string_view>

namespace velmo::testing {

std::optional<std::string> postgres_url() {
  const char* url = std::getenv("VELMO_TEST_PG_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace velmo::testing

namespace velmo::testing {

// Unset variables become empty strings; only an empty URL makes the directory absent, so other
// members may be empty.
std::optional<LdapService> ldap_service() {
  const auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value == nullptr ? "" : value);
  };
  LdapService service{variable("VELMO_TEST_LDAP_URL"),      variable("VELMO_TEST_LDAP_BASE_DNS"),
                      variable("VELMO_TEST_LDAP_BIND_DN"),  variable("VELMO_TEST_LDAP_BIND_PWD"),
                      variable("VELMO_TEST_LDAP_USER_PWD"), variable("VELMO_TEST_LDAPS_URL"),
                      variable("VELMO_TEST_LDAP_CA_FILE")};
  if (service.url.empty()) return std::nullopt;
  return service;
}

}  // namespace velmo::testing
