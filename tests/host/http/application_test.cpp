/*
 * Tests for the HTTP Application: mounting routers under a prefix, dispatch by path template and
 * method, how handler exceptions turn into JSON error answers and log records, bearer-token checks
 * with public-path exemptions, and the 503 answer when the database connection is lost. Every
 * request goes through call, which builds a Request with an empty body and runs
 * Application::handle to completion. Handlers built by answering echo their label and path
 * parameters, so a body shows which route won and what it extracted.
 */
#include "host/http/application.hpp"

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/db/engine.hpp"
#include "host/db/session.hpp"
#include "host/errors.hpp"
#include "host/log.hpp"
#include "host/settings.hpp"
#include "tests/host/support/databases.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/services.hpp"

namespace velmo::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A handler that answers with its own label and the path parameters it got.
Handler answering(std::string label) {
  // The label is captured by value, so the handler outlives the argument.
  return [label](Request& request) -> boost::asio::awaitable<Response> {
    std::string text = label;
    for (const char* name : {"id", "kind"}) {
      // An absent parameter throws LookupError and is skipped, so the text lists only the
      // parameters the matched template has, always id before kind.
      try {
        text += " " + std::string(name) + "=" + request.path_param(name);
      } catch (const LookupError&) {
      }
    }
    co_return text_response(text, "text/plain");
  };
}

// Because the lambda is a coroutine, thrower runs only when handle awaits it, which is where the
// error mapping under test happens.
Handler throwing(std::function<void()> thrower) {
  return [thrower](Request&) -> boost::asio::awaitable<Response> {
    thrower();
    co_return Response{};
  };
}

// Runs the awaitable on the test coroutine runner and blocks until the Response is ready.
Response call(const Application& app, std::string method, std::string target,
              Headers headers = {}) {
  Request request(std::move(method), std::move(target), std::move(headers), "");
  return velmo::testing::run(app.handle(request));
}

std::vector<std::string> paths(const RouteList& routes) {
  std::vector<std::string> out;
  for (const auto& route : routes) out.push_back(route->path);
  return out;
}

TEST(IncludeRouterTest, AppendsNewRoutesWithThePrefixInOrder) {
  Application app;
  app.router.get("/host/a", "a", answering("a"));
  app.router.get("/host/b", "b", answering("b"));
  // A copy of the route pointers taken before the include, used below to prove the host routes are
  // untouched.
  const auto host_routes = app.router.routes;

  // A router with its own path prefix and tag list; each route's path already holds the prefix, as
  // the check on pack.routes[0] shows.
  Router pack("/system/appearance", {"system/appearance"});
  pack.get("/picture/{file_id}", "picture", answering("picture"));
  pack.get("/ui", "get_args", answering("ui"));
  // An empty route path mounts at the router prefix itself, "/api/v1/system/appearance".
  pack.post("", "save_args", answering("save"));

  app.include_router(pack, "/api/v1");
  EXPECT_THAT(paths(app.router.routes),
              ElementsAre("/host/a", "/host/b", "/api/v1/system/appearance/picture/{file_id}",
                          "/api/v1/system/appearance/ui", "/api/v1/system/appearance"));
  // The host routes are the same objects; the included ones are new objects
  // that keep everything but the path, and the router itself is unchanged.
  EXPECT_EQ(app.router.routes[0], host_routes[0]);
  EXPECT_EQ(app.router.routes[1], host_routes[1]);
  for (std::size_t i = 0; i < pack.routes.size(); ++i) {
    const auto& added = app.router.routes[2 + i];
    const auto& original = pack.routes[i];
    EXPECT_NE(added.get(), original.get());
    EXPECT_EQ(added->path, "/api/v1" + original->path);
    EXPECT_EQ(added->methods, original->methods);
    EXPECT_EQ(added->name, original->name);
    EXPECT_THAT(added->tags, ElementsAre("system/appearance"));
  }
  EXPECT_EQ(pack.routes[0]->path, "/system/appearance/picture/{file_id}");

  // Including twice mounts twice; an empty router adds nothing.
  app.include_router(pack, "/x");
  app.include_router(Router("/empty"));
  // 2 host routes plus 3 from each of the two mounts plus 0 from the empty router gives 8.
  EXPECT_EQ(app.router.routes.size(), 8u);
  // Index 5 is 2 host routes plus the 3 from the first mount, so it is the first route of the "/x"
  // mount.
  EXPECT_EQ(app.router.routes[5]->path, "/x/system/appearance/picture/{file_id}");
  // The included routes dispatch to the original handlers.
  EXPECT_EQ(call(app, "GET", "/x/system/appearance/picture/p1").body, "picture");
}

TEST(DispatchTest, FirstFittingRouteWins) {
  Application app;
  app.router.post("/items/{id}", "post_item", answering("post-by-id"));
  app.router.get("/items/special", "special", answering("special"));
  app.router.get("/items/{id}", "by_id", answering("by-id"));
  app.router.get("/items/special", "shadowed", answering("never"));
  app.router.get("/{kind}/x/{id}", "two", answering("two"));
  app.router.get("/{kind}", "catch_all", answering("catch-all"));

  // A route whose template fits but whose method does not is passed over.
  EXPECT_EQ(call(app, "GET", "/items/special").body, "special");
  // "7" fails the literal "/items/special", so the next GET route in order, "/items/{id}", takes
  // it.
  EXPECT_EQ(call(app, "GET", "/items/7").body, "by-id id=7");
  // The POST route is listed first and its template accepts "special" as an id.
  EXPECT_EQ(call(app, "POST", "/items/special").body, "post-by-id id=special");
  // Parameters are percent-decoded before the handler sees them: "%20" becomes a space in kind.
  EXPECT_EQ(call(app, "GET", "/a%20b/x/%E6%B5%8B").body, "two id=\xE6\xB5\x8B kind=a b");
  EXPECT_EQ(call(app, "GET", "/other").body, "catch-all kind=other");
  // HEAD is served by a GET route.
  EXPECT_EQ(call(app, "HEAD", "/items/7").body, "by-id id=7");  // the server drops the body

  // Replacing the list takes effect at once.
  app.router.routes = RouteList(app.router.routes.rbegin(), app.router.routes.rend());
  EXPECT_EQ(call(app, "GET", "/items/special").body, "never");
}

TEST(DispatchTest, NotFoundAndMethodNotAllowed) {
  Application app;
  app.router.add_api_route("/only", {"PUT", "DELETE"}, "only", answering("only"));

  const Response missing = call(app, "GET", "/nowhere");
  // An unmatched path yields the JSON detail body, not an empty one.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");

  const Response refused = call(app, "POST", "/only");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, R"({"detail":"Method Not Allowed"})");
  // The Allow header lists the methods of the path-matching route in the order they were
  // registered.
  EXPECT_THAT(refused.headers,
              ::testing::Contains(std::pair<std::string, std::string>("Allow", "PUT, DELETE")));
}

TEST(DispatchTest, HttpErrorsBecomeDetailAnswers) {
  Application app;
  app.router.get("/teapot", "t", throwing([] { throw HttpError(418, "short and stout"); }));
  app.router.get("/object", "o", throwing([] {
                   // The detail may be a JSON object, which is embedded as-is rather than
                   // stringified.
                   throw HttpError(400, Json{{"field", "name"}, {"msg", "bad"}});
                 }));
  app.router.get("/page/{n}", "p", [](Request& request) -> boost::asio::awaitable<Response> {
    co_return json_response(request.path_int("n"));
  });
  app.router.post("/json", "j", [](Request& request) -> boost::asio::awaitable<Response> {
    co_return json_response(request.json());
  });

  const Response teapot = call(app, "GET", "/teapot");
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, R"({"detail":"short and stout"})");
  EXPECT_EQ(call(app, "GET", "/object").body, R"({"detail":{"field":"name","msg":"bad"}})");
  EXPECT_EQ(call(app, "GET", "/page/3").body, "3");
  const Response not_int = call(app, "GET", "/page/three");
  EXPECT_EQ(not_int.status, 422);
  // path_int failing on a non-integer segment becomes a 422 naming the parameter.
  EXPECT_EQ(not_int.body, R"({"detail":"Path parameter 'n' must be an integer"})");
  // The request body is empty, so request.json() fails to parse and that is also a 422.
  EXPECT_EQ(call(app, "POST", "/json").status, 422);
}

TEST(DispatchTest, OtherErrorsAreA500ThatOnlyTheLogExplains) {
  Application app;
  app.router.get("/boom", "boom", throwing([] {
                   try {
                     throw std::runtime_error("password=hunter2 at db.internal");
                   } catch (...) {
                     // The nested cause must reach the log (checked below) while the response body
                     // stays generic.
                     std::throw_with_nested(RuntimeError("store failed"));
                   }
                 }));
  // Even a thrown non-exception value is caught and answered as a 500.
  app.router.get("/int", "int", throwing([] { throw 42; }));

  // Collects log records per logger name for the duration of its scope.
  LogCapture capture;
  for (const char* path : {"/boom", "/int"}) {
    const Response response = call(app, "GET", path);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, R"({"detail":"Internal Server Error"})");
  }
  const auto records = capture.records("velmo.http");
  ASSERT_EQ(records.size(), 2u);
  // One error-level record per failed request, in request order, each naming the path.
  EXPECT_EQ(records[0].level, spdlog::level::err);
  EXPECT_THAT(records[0].text, HasSubstr("/boom"));
  EXPECT_THAT(records[0].text, HasSubstr("store failed"));
  EXPECT_THAT(records[0].text, HasSubstr("password=hunter2 at db.internal"));  // the cause too
  EXPECT_THAT(records[1].text, HasSubstr("/int"));
}

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    // A key that signed nothing: every presented token is a forgery.
    settings().SECRET_KEY = "application-test-key";
    // "/api/v1x/open" and "/open" lie outside the "/api/v1" prefix; "/api/v1" itself is inside it.
    for (const char* path : {"/api/v1/private", "/api/v1/public", "/api/v1x/open", "/open",
                             "/api/v1/user/{id}", "/api/v1"}) {
      app_.router.get(path, "h", [](Request& request) -> boost::asio::awaitable<Response> {
        std::string who = "anonymous";
        try {
          // current_user throws HttpError when there is no authenticated user, which leaves
          // "anonymous".
          who = request.current_user().account;
        } catch (const HttpError&) {
        }
        co_return text_response(who, "text/plain");
      });
    }
    // Exempts the path for GET only; HEAD is treated like GET, while POST stays protected.
    app_.add_public_path("GET", "/api/v1/public");
  }
  Application app_;
};

TEST_F(AuthTest, PublicAndOutsideRoutesNeedNoToken) {
  EXPECT_TRUE(app_.is_public("GET", "/api/v1/public"));
  EXPECT_TRUE(app_.is_public("HEAD", "/api/v1/public"));
  EXPECT_FALSE(app_.is_public("POST", "/api/v1/public"));
  EXPECT_FALSE(app_.is_public("GET", "/api/v1/private"));
  for (const char* path : {"/api/v1/public", "/api/v1x/open", "/open"}) {
    const Response response = call(app_, "GET", path);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.body, "anonymous") << path;
  }
}

TEST_F(AuthTest, ProtectedRoutesRefuseMissingOrBrokenTokens) {
  for (const char* path : {"/api/v1/private", "/api/v1/user/5", "/api/v1"}) {
    // No header at all, a non-Bearer scheme, and a malformed Bearer token must each give the same
    // refusal.
    for (const std::string authorization : {"", "Basic abc", "Bearer not-a-jwt"}) {
      Headers headers;
      if (!authorization.empty()) headers.emplace("Authorization", authorization);
      const Response response = call(app_, "GET", path, headers);
      EXPECT_EQ(response.status, 401) << path << " with " << authorization;
      // The handler must never run, so its "anonymous" answer cannot leak into the body.
      EXPECT_THAT(response.body, Not(HasSubstr("anonymous")));
      EXPECT_THAT(response.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                        "WWW-Authenticate", "Bearer")));
    }
  }
}

// A PostgreSQL server that drops the connections (a restart): the requests
// that meet a dead connection are 503s, not 500s, one log line stands for
// them all, and the next request reconnects.
TEST(DatabaseOutageTest, ALostConnectionIs503AndTheNextRequestReconnects) {
  // Skips the test unless a PostgreSQL server URL is configured.
  VELMO_REQUIRE_POSTGRES(server_url);
  const velmo::testing::TestDatabase database(server_url);
  const auto engine = database.engine_with_tables(1);
  // Installs the engine globally so request.session() can use it; it is cleared again at the end.
  db::set_engine(engine);
  Application app;
  app.router.get("/count", "count", [](Request& request) -> boost::asio::awaitable<Response> {
    // Starts at -1 so a query that fills nothing cannot pass as a count of 0.
    int users = -1;
    request.session().sql() << "SELECT COUNT(*) FROM sys_user", soci::into(users);
    co_return text_response(std::to_string(users), "text/plain");
  });
  app.router.get("/pid", "pid", [](Request& request) -> boost::asio::awaitable<Response> {
    int pid = 0;
    request.session().sql() << "SELECT pg_backend_pid()", soci::into(pid);
    co_return text_response(std::to_string(pid), "text/plain");
  });
  ASSERT_EQ(call(app, "GET", "/count").status, 200);
  // Ends the pooled connection's server process, and only that one: other
  // tests share the server.
  const auto drop_connection = [&] {
    // Asks the application's own pooled connection for its server process id.
    const int pid = std::stoi(call(app, "GET", "/pid").body);
    db::Engine admin(server_url, 1);
    db::Session session(admin);
    session.sql() << "SELECT pg_terminate_backend(:pid)", soci::use(pid);
    // pg_terminate_backend returns before the process is gone, so this polls pg_stat_activity
    // until the pid disappears; otherwise the next request could still find a live connection.
    for (int alive = 1; alive != 0;) {
      session.sql() << "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = :pid", soci::use(pid),
          soci::into(alive);
    }
  };
  LogCapture capture;
  // Two separate outages in a row, to show both are 503s but only one log line is written.
  for (int i = 0; i < 2; ++i) {
    drop_connection();
    // The pooled connection is found dead by its next statement.
    const Response response = call(app, "GET", "/count");
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, R"({"detail":"The database is unavailable, please try again later"})");
  }
  const auto errors = capture.records("velmo.db");
  // A single velmo.db record covers both outages, and nothing reaches the velmo.http logger, since
  // a 503 is not logged as a handler error.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0].text, HasSubstr("unavailable (1 failed requests)"));
  EXPECT_TRUE(capture.records("velmo.http").empty());
  // This request gets a fresh connection and succeeds; the table is empty, so the count is 0.
  EXPECT_EQ(call(app, "GET", "/count").body, "0");
  // Clears the global engine so later tests do not use this test's database.
  db::set_engine(nullptr);
}

}  // namespace
}  // namespace velmo::http
