// Loading the pack: its entry mounts routes into the application; a missing
// file or a library without the entry is a clear error.
#include "host/pack_loader.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "host/http/application.hpp"
#include "host/routes.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;

TEST(PackLoader, TheEntryMountsThePacksRoutesAheadOfTheHostsLastThree) {
  http::Application app;
  register_host_routes(app);
  const auto host_routes = app.router.routes;
  load_pack(VELMO_PACK_FILE, app);
  const auto& routes = app.router.routes;
  ASSERT_GT(routes.size(), host_routes.size());
  EXPECT_EQ(routes.back(), host_routes.back());
  const bool appearance = std::any_of(routes.begin(), routes.end(), [](const auto& route) {
    return route->path == "/api/v1/system/appearance/ui";
  });
  EXPECT_TRUE(appearance);
}

TEST(PackLoader, TheRuleGroupRouterIsIncludedUnderApiV1AheadOfTheHostsLastThree) {
  http::Application app;
  register_host_routes(app);
  const auto host_routes = app.router.routes;
  load_pack(VELMO_PACK_FILE, app);
  const auto& routes = app.router.routes;
  const auto list = std::find_if(routes.begin(), routes.end(), [](const auto& route) {
    return route->path == "/api/v1/rowguard/list";
  });
  ASSERT_NE(list, routes.end());
  EXPECT_LT(list - routes.begin(), static_cast<std::ptrdiff_t>(routes.size() - 3));
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(routes[routes.size() - i], host_routes[host_routes.size() - i]);
  }
}

TEST(PackLoader, AMissingFileIsAnErrorWithTheLoadersText) {
  http::Application app;
  try {
    load_pack("/nonexistent/libpack.so", app);
    FAIL() << "loaded";
  } catch (const RuntimeError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("cannot load the pack: /nonexistent/libpack.so"), std::string::npos)
        << message;
    EXPECT_NE(message.find("No such file"), std::string::npos) << message;
  }
  EXPECT_TRUE(app.router.routes.empty());
}

TEST(PackLoader, ALibraryWithoutTheEntryIsAnError) {
  const fs::path host_library = fs::path(VELMO_HOST_EXE).parent_path() / "libvelmo_host.so";
  http::Application app;
  try {
    load_pack(host_library.string(), app);
    FAIL() << "loaded";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("has no entry dynamic_fix_router"), std::string::npos)
        << e.what();
  }
}

TEST(PackLoader, AnEntryThatFailsIsAnErrorNamingThePack) {
  http::Application app;
  try {
    load_pack(VELMO_THROWING_PACK_FILE, app);
    FAIL() << "loaded";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("the pack ") + VELMO_THROWING_PACK_FILE +
                                         " could not mount its routes: the rule-group router "
                                         "could not be built");
  }
}

}  // namespace
}  // namespace velmo
