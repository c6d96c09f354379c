// The clients built through the factory with the override modules of
// fixtures/ in SCRIPT_DIR.
#include <gtest/gtest.h>

#include "host/http/forms.hpp"
#include "host/settings.hpp"
#include "tavlen_velmo/authentication/claimgate.hpp"
#include "tavlen_velmo/authentication/dirbind.hpp"
#include "tavlen_velmo/authentication/grantwell.hpp"
#include "tavlen_velmo/factory/override_module.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/services.hpp"
#include "tests/support/stub_server.hpp"

namespace tavlen_velmo::authentication {
namespace {

using velmo::Json;
using velmo::testing::reply;
using velmo::testing::run;
using velmo::testing::StubRequest;
using velmo::testing::StubServer;

// Every test shares the stub `server_`, which answers any path with 200 and an access token "at".
// The tests therefore judge each client only by its dynamic class and by which requests reached
// the server.
class OverrideModules : public ::testing::Test {
 protected:
  // SCRIPT_DIR is read once, at the first client build of the process.
  static void SetUpTestSuite() { velmo::settings().SCRIPT_DIR = AUTH_OVERRIDE_DIR; }

  StubServer server_{[](const StubRequest&) { return reply(200, R"({"access_token":"at"})"); }};
};

TEST_F(OverrideModules, ReplacedClientAuthChangesTheTokenAndIntrospectionRequests) {
  // The settings ask for "post" client auth with "stock-secret". The loop below passes only if
  // both requests carry the Basic header of the "other-id" pair and no request body holds the
  // stock secret.
  const auto client = get_instance(Json{{"token_url", server_.url("/token")},
                                        {"introspect_url", server_.url("/introspect")},
                                        {"client_id", "cid"},
                                        {"client_secret", "stock-secret"},
                                        {"token_auth_method", "post"},
                                        {"override_client", {"other-id", "other-secret"}}});
  // Binding a reference to the object makes `typeid` report its dynamic class rather than the
  // static type of the handle.
  const auto& built = *client;
  EXPECT_EQ(factory::bare_class_name(typeid(built)), "CustomGrantwell");
  run(client->fetch_token(Json{{"code", "c"}}));
  run(client->introspect_token("t"));
  const auto requests = server_.requests();
  // There is one request per call, so any extra request, such as a discovery fetch, breaks this
  // count.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("authorization"),
              Grantwell::basic_auth_header("other-id", "other-secret"));
    EXPECT_EQ(request.body.find("stock-secret"), std::string::npos) << request.body;
  }
}

TEST_F(OverrideModules, ReplacedDiscoverySuppliesEveryOperation) {
  // `metadata_url` points at "/never", which the stub would still answer. The single request
  // asserted below shows that discovery never fetched it.
  const auto client = get_oidc_instance(
      Json{{"provider", server_.url("")}, {"metadata_url", server_.url("/never")}});
  const auto& built = *client;
  EXPECT_EQ(factory::bare_class_name(typeid(built)), "CustomClaimgate");
  // `rfind(x, 0) == 0` is a prefix test: the authorization address must begin with the server's
  // "/authorize?".
  EXPECT_EQ(run(client->get_authorization_url(Json::object())).rfind(server_.url("/authorize?"), 0),
            0u);
  EXPECT_EQ(run(client->get_tokens(Json{{"code", "c"}})), Json({{"access_token", "at"}}));
  EXPECT_TRUE(run(client->logout("id-token")).is_null());
  const auto requests = server_.requests();
  // Only `get_tokens` reached the server; building the authorization address and logging out sent
  // nothing.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path(), "/token");
}

TEST_F(OverrideModules, ReplacedSearchFilterServesTheStockLdapLogin) {
  VELMO_REQUIRE_LDAP(service);
  const auto client = get_ldap_instance(Json{{"server_address", service.url},
                                             {"bind_dn", service.bind_dn},
                                             {"bind_pwd", service.bind_pwd},
                                             {"ou", service.base_dns}});
  const auto& built = *client;
  EXPECT_EQ(factory::bare_class_name(typeid(built)), "CustomDirbind");
  // The name passed is an address, and the expected uid is "carol", so the lookup must find the
  // entry by that address.
  EXPECT_EQ(client->authenticate_user("carol@velmo.test", service.user_pwd)["uid"], "carol");
}

}  // namespace
}  // namespace tavlen_velmo::authentication
