// The pack mounted into a real velmo-host process, over HTTP.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/http/application.hpp"
#include "host/routes.hpp"
#include "tavlen_velmo/mounting/routemount.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/http_client.hpp"

namespace {

using velmo::testing::http_request;

TEST(RoutemountOverHttp, PackRoutesAnswerAheadOfTheHostsCatchAll) {
  velmo::testing::HostProcess host;

  // Public appearance read: reaches the pack's handler, not the host's 404.
  auto ui = http_request("GET", host.url("/api/v1/system/appearance/ui"));
  EXPECT_EQ(ui.status, 200) << ui.body;
  EXPECT_EQ(nlohmann::json::parse(ui.body), nlohmann::json::array()) << ui.body;

  // A protected pack route still needs a token...
  auto page = http_request("GET", host.url("/api/v1/system/hintbook/GENERATE_SQL/page/1/10"));
  EXPECT_EQ(page.status, 401) << page.body;
  // ...and with one it reaches the pack.
  auto authorized = http_request("GET", host.url("/api/v1/system/hintbook/GENERATE_SQL/page/1/10"),
                                 {}, {host.admin_authorization()});
  EXPECT_EQ(authorized.status, 501) << authorized.body;
  EXPECT_NE(authorized.body.find("pager"), std::string::npos) << authorized.body;

  // Unknown paths still fall through to the host's catch-all.
  auto missing = http_request("GET", host.url("/no/such/page"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.body).at("detail"), "Not Found");
}

TEST(RoutemountOverHttp, HostsLastRoutesStayLastAndASecondMountChangesNothing) {
  velmo::http::Application app;
  velmo::register_host_routes(app);
  const auto host_routes = app.router.routes;
  ASSERT_GE(host_routes.size(), 3u);

  dynamic_fix_router(app);  // the entry the host looks up
  const auto mounted = app.router.routes;
  dynamic_fix_router(app);

  EXPECT_EQ(app.router.routes, mounted);
  ASSERT_GT(mounted.size(), host_routes.size());
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(mounted[mounted.size() - i], host_routes[host_routes.size() - i]);
  }
  EXPECT_EQ(mounted[host_routes.size() - 3]->path, "/api/v1/system/appearance/picture/{file_id}");
}

}  // namespace
