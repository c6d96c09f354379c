// get_ldap_instance builds the operator's class from SCRIPT_DIR/custom_dirbind.so
// (tests/tavlen_velmo/authentication/fixtures), and the stock login uses the
// step that it replaces.
#include <gtest/gtest.h>

#include "host/settings.hpp"
#include "tavlen_velmo/authentication/dirbind.hpp"
#include "tests/support/services.hpp"

namespace {

using tavlen_velmo::authentication::get_ldap_instance;

TEST(DirbindOverride, TheOperatorsClassReplacesTheStockSteps) {
  VELMO_REQUIRE_LDAP(service);
  // Read once, at the first build: set before any.
  velmo::settings().SCRIPT_DIR = DIRBIND_SCRIPT_DIR;
  const velmo::Json settings = {{"server_address", service.url},
                                {"bind_dn", service.bind_dn},
                                {"bind_pwd", service.bind_pwd},
                                {"ou", service.base_dns}};
  const auto client = get_ldap_instance(settings);
  EXPECT_EQ(client->_build_search_filter("x"), "(mail=x)");
  EXPECT_EQ(client->authenticate_user("carol@velmo.test", service.user_pwd)["uid"], "carol");
}

}  // namespace
