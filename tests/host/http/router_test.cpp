/*
 * Tests how Route matches path templates, its method list and HEAD rule, its refusal of malformed
 * templates, and Router's registration helpers. The route helper builds each Route around a no-op
 * handler, so only path and method handling is exercised.
 */
#include "host/http/router.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace velmo::http {
namespace {

using Params = std::map<std::string, std::string, std::less<>>;
using ::testing::ElementsAre;

// This handler is never called here; it only gives each Route a handler to hold.
boost::asio::awaitable<Response> nothing(Request&) { co_return Response{}; }

Route route(std::string path, std::vector<std::string> methods = {"GET"}) {
  return Route(std::move(path), std::move(methods), "name", {}, nothing);
}

TEST(RouteTest, MatchesTemplates) {
  struct Case {
    std::string path_template;
    std::string path;
    std::optional<Params> params;  // nullopt: no match
  };
  // Literal segments match exactly, with no trailing slash allowed. {name} takes one non-empty
  // segment without '/'. {name:path} takes the rest of the path, slashes and empty text included.
  // An empty template matches nothing.
  const Case cases[] = {
      {"/api/v1/health", "/api/v1/health", Params{}},
      {"/api/v1/health", "/api/v1/health/", std::nullopt},
      {"/api/v1/health", "/api/v1/healt", std::nullopt},
      {"/picture/{file_id}", "/picture/abc.png", Params{{"file_id", "abc.png"}}},
      {"/picture/{file_id}", "/picture/", std::nullopt},  // a parameter is never empty
      {"/picture/{file_id}", "/picture", std::nullopt},
      {"/picture/{file_id}", "/picture/a/b", std::nullopt},
      {"/picture/{file_id}", "/pictures/a", std::nullopt},
      {"/{kind}/page/{current}/{size}", "/ANALYSIS/page/2/10",
       Params{{"kind", "ANALYSIS"}, {"current", "2"}, {"size", "10"}}},
      {"/{kind}/page/{current}/{size}", "/ANALYSIS/page/2/10/", std::nullopt},
      {"/{kind}/page/{current}/{size}", "/ANALYSIS/pages/2/10", std::nullopt},
      {"/{rest}", "/anything", Params{{"rest", "anything"}}},
      {"/{rest}", "/", std::nullopt},
      {"/{path:path}", "/a/b/c", Params{{"path", "a/b/c"}}},
      {"/{path:path}", "/", Params{{"path", ""}}},
      {"/files/{path:path}", "/files/a/", Params{{"path", "a/"}}},
      {"/files/{path:path}", "/file/a", std::nullopt},
      {"/", "/", Params{}},
      {"", "/", std::nullopt},
  };
  for (const auto& c : cases) {
    // The stale entry shows what matches() does with the map. On a match the map holds exactly the
    // captured parameters, so the stale entry is gone; on a failure the map is left untouched.
    Params params{{"stale", "value"}};
    const bool matched = route(c.path_template).matches(c.path, params);
    EXPECT_EQ(matched, c.params.has_value()) << c.path_template << " vs " << c.path;
    if (c.params) {
      EXPECT_EQ(params, *c.params) << c.path_template << " vs " << c.path;
    } else {
      EXPECT_EQ(params, (Params{{"stale", "value"}})) << "a failed match leaves params alone";
    }
  }
}

TEST(RouteTest, MethodsAreUpperCaseAndHeadFollowsGet) {
  // Methods are stored upper-cased, so "get" becomes "GET", and a GET route also allows HEAD.
  const Route get = route("/", {"get"});
  EXPECT_THAT(get.methods, ElementsAre("GET"));
  EXPECT_TRUE(get.allows("GET"));
  EXPECT_TRUE(get.allows("HEAD"));
  EXPECT_FALSE(get.allows("POST"));
  const Route post = route("/", {"POST"});
  EXPECT_FALSE(post.allows("HEAD"));
}

TEST(RouteTest, MalformedParametersAreRefused) {
  // An empty name, a :path with no name, and a :path parameter followed by more segments all throw
  // on construction.
  for (const char* path_template : {"/a/{}", "/a/{:path}", "/{rest:path}/b"}) {
    EXPECT_THROW(route(path_template), InvalidValueError) << path_template;
  }
}

TEST(RouterTest, RegistersRoutesInOrderUnderItsPrefixAndTags) {
  // Each path is joined to the prefix, so an empty path gives "/system/hintbook" with no trailing
  // slash. put, del and post register PUT, DELETE and POST. Routes stay in registration order, and
  // each one carries the router's tags.
  Router router("/system/hintbook", {"Hintbook"});
  router.get("/{hintbook_type}/page/{current_page}/{page_size}", "pager", nothing);
  router.put("", "create_or_update", nothing);
  router.del("", "delete", nothing);
  router.post("/{hintbook_type}/uploadExcel", "upload_excel", nothing);
  router.add_api_route("/both", {"GET", "post"}, "both", nothing);

  ASSERT_EQ(router.routes.size(), 5u);
  EXPECT_EQ(router.routes[0]->path,
            "/system/hintbook/{hintbook_type}/page/{current_page}/{page_size}");
  EXPECT_EQ(router.routes[1]->path, "/system/hintbook");
  EXPECT_THAT(router.routes[1]->methods, ElementsAre("PUT"));
  EXPECT_THAT(router.routes[2]->methods, ElementsAre("DELETE"));
  EXPECT_THAT(router.routes[3]->methods, ElementsAre("POST"));
  EXPECT_THAT(router.routes[4]->methods, ElementsAre("GET", "POST"));
  EXPECT_EQ(router.routes[3]->name, "upload_excel");
  for (const auto& r : router.routes) EXPECT_THAT(r->tags, ElementsAre("Hintbook"));
}

}  // namespace
}  // namespace velmo::http
