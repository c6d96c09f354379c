#include "tavlen_velmo/mounting/routemount.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace routemount = tavlen_velmo::mounting::routemount;
using velmo::http::Application;
using velmo::http::Request;
using velmo::http::Response;
using velmo::http::RouteList;

namespace {

velmo::http::Handler noop() {
  return [](Request&) -> boost::asio::awaitable<Response> { co_return Response{}; };
}

Application app_with_host_routes(const std::vector<std::string>& paths) {
  Application app;
  for (const auto& path : paths) app.router.get(path, "host", noop());
  return app;
}

std::vector<std::string> paths_of(const RouteList& routes) {
  std::vector<std::string> paths;
  for (const auto& route : routes) paths.push_back(route->path);
  return paths;
}

// "METHOD path handler" of every route, to compare whole route tables.
std::vector<std::string> table_of(const RouteList& routes) {
  std::vector<std::string> table;
  for (const auto& route : routes) {
    table.push_back(route->methods.at(0) + " " + route->path + " " + route->name);
  }
  return table;
}

// The paths the pack adds, in mounting order.
std::vector<std::string> mounted_paths() {
  std::vector<std::string> paths;
  const auto& r = routemount::imported_routers();
  for (const auto* router : {&r.arg_router, &r.hintbook_router, &r.authentication_router}) {
    for (const auto& route : router->routes) paths.push_back("/api/v1" + route->path);
  }
  return paths;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b,
                                const std::vector<std::string>& c = {}) {
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

TEST(Routemount, ImportedRoutersHaveTheirPrefixesTagsAndRouteTables) {
  const auto& r = routemount::imported_routers();
  const struct {
    const velmo::http::Router& router;
    std::string prefix;
    std::vector<std::string> tags;
    std::vector<std::string> table;
  } cases[] = {
      {r.arg_router,
       "/system/appearance",
       {"system/appearance"},
       {"GET /system/appearance/picture/{file_id} picture", "GET /system/appearance/ui get_args",
        "POST /system/appearance save_args"}},
      {r.hintbook_router,
       "/system/hintbook",
       {"Hintbook"},
       {"GET /system/hintbook/{hintbook_type}/page/{current_page}/{page_size} pager",
        "PUT /system/hintbook create_or_update", "DELETE /system/hintbook delete",
        "GET /system/hintbook/{hintbook_type}/export export_excel",
        "GET /system/hintbook/template export_excel",
        "POST /system/hintbook/{hintbook_type}/uploadExcel upload_excel"}},
      {r.row_permission_router,
       "/rowguard",
       {"rowguard"},
       {"POST /rowguard/save save_rule", "POST /rowguard/delete/{id} delete",
        "POST /rowguard/list p_list", "POST /rowguard/get/{id} get"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(c.router.prefix, c.prefix);
    EXPECT_EQ(c.router.tags, c.tags);
    EXPECT_EQ(table_of(c.router.routes), c.table);
    for (const auto& route : c.router.routes) EXPECT_EQ(route->tags, c.tags);
  }
  EXPECT_EQ(r.authentication_router.prefix, "/system/authentication");
}

TEST(Routemount, MountsAheadOfTheHostsLastThreeRoutes) {
  auto app = app_with_host_routes({"/r1", "/r2", "/r3", "/r4", "/r5"});
  const RouteList before = app.router.routes;

  routemount::dynamic_fix_router(app);

  EXPECT_EQ(paths_of(app.router.routes),
            concat({"/r1", "/r2"}, mounted_paths(), {"/r3", "/r4", "/r5"}));
  // The host's routes are the same objects, only moved.
  const auto& after = app.router.routes;
  EXPECT_EQ(after.front(), before[0]);
  EXPECT_EQ(after.back(), before[4]);
}

TEST(Routemount, SecondCallChangesNothing) {
  auto app = app_with_host_routes({"/r1", "/r2", "/r3", "/r4"});
  routemount::dynamic_fix_router(app);
  const RouteList mounted = app.router.routes;

  routemount::dynamic_fix_router(app);

  EXPECT_EQ(app.router.routes, mounted);  // object for object
}

TEST(Routemount, AnyPathHoldingAMarkerMeansMounted) {
  for (const std::string marked : {"/system/appearance", "/x/system/hintbook/y",
                                   "/api/v1/system/authentication/login", "/system/hintbookish"}) {
    SCOPED_TRACE(marked);
    auto app = app_with_host_routes({"/a", marked, "/b", "/c"});
    const RouteList before = app.router.routes;
    routemount::dynamic_fix_router(app);
    EXPECT_EQ(app.router.routes, before);
  }
}

TEST(Routemount, MarkerInAnotherLetterCaseDoesNotCount) {
  auto app = app_with_host_routes({"/System/Appearance", "/b", "/c"});
  routemount::dynamic_fix_router(app);
  EXPECT_EQ(paths_of(app.router.routes),
            concat(mounted_paths(), {"/System/Appearance", "/b", "/c"}));
}

TEST(Routemount, ShortHostRouteListsKeepEveryRouteOnceBehindThePack) {
  const std::vector<std::vector<std::string>> hosts = {
      {}, {"/only"}, {"/a", "/b"}, {"/a", "/b", "/c"}};
  for (const auto& host : hosts) {
    SCOPED_TRACE(host.size());
    auto app = app_with_host_routes(host);
    routemount::dynamic_fix_router(app);
    EXPECT_EQ(paths_of(app.router.routes), concat(mounted_paths(), host));
  }
}

TEST(Routemount, DirectAddMountsAgainButLosesNoRoute) {
  auto app = app_with_host_routes({"/r1", "/r2", "/r3"});
  routemount::dynamic_add_router(app);
  routemount::dynamic_add_router(app);
  // The second mount takes the first mount's result as the host's routes.
  const auto pack = mounted_paths();
  EXPECT_EQ(paths_of(app.router.routes), concat(pack, pack, {"/r1", "/r2", "/r3"}));
}

TEST(Routemount, PermissionAndEmbeddedRoutersAreNotMounted) {
  auto app = app_with_host_routes({"/r1", "/r2", "/r3"});
  routemount::dynamic_fix_router(app);
  for (const auto& path : paths_of(app.router.routes)) {
    EXPECT_EQ(path.find("/rowguard"), std::string::npos) << path;
    EXPECT_EQ(path.find("/system/embedded"), std::string::npos) << path;
  }
}

TEST(Routemount, TheAuthenticationLoginRoutesArePublicOnceMounted) {
  auto app = app_with_host_routes({"/r1", "/r2", "/r3"});
  const std::string base = "/api/v1/system/authentication";
  EXPECT_FALSE(app.is_public("GET", base + "/login/{origin}"));
  routemount::dynamic_fix_router(app);
  for (const char* path :
       {"/login/{origin}", "/callback/oauth2", "/callback/oidc", "/callback/cas"}) {
    EXPECT_TRUE(app.is_public("GET", base + path)) << path;
  }
  EXPECT_TRUE(app.is_public("POST", base + "/ldap/login"));
  EXPECT_TRUE(app.is_public("POST", base + "/logout"));
  EXPECT_FALSE(app.is_public("GET", base + "/config/{origin}"));
  EXPECT_FALSE(app.is_public("PUT", base + "/config/{origin}"));
  EXPECT_FALSE(app.is_public("POST", base + "/config/{origin}/check"));
}

}  // namespace
