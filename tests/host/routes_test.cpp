// The host's routes served by an in-process server over real sockets, on
// PostgreSQL and SQLite: login, the access-token rule, public paths, the
// three routes that stay last, and what the host and the mounted pack read of
// a body before they refuse it.
#include "host/routes.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/http/application.hpp"
#include "host/http/server.hpp"
#include "host/security/tokens.hpp"
#include "host/settings.hpp"
#include "host/users/user.hpp"
#include "tavlen_velmo/mounting/routemount.hpp"
#include "tests/host/support/db_fixture.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/raw_connection.hpp"

namespace velmo {
namespace {

using velmo::testing::http_request;
using velmo::testing::HttpResult;
using velmo::testing::RawConnection;

constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded";

class HostRoutesTest : public velmo::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    saved_key_ = settings().SECRET_KEY;
    settings().SECRET_KEY = "routes-test-key";

    auto session = db::open_session();
    ensure_first_admin_ok_ = !users::ensure_first_admin(*session, std::string("admin-pw"));
    add_user(*session, "disabled", users::kStatusDisabled, 1);
    add_user(*session, "homeless", users::kStatusEnabled, std::nullopt);
    add_user(*session, "zero-ws", users::kStatusDisabled, 0);
    add_user(*session, "member", users::kStatusEnabled, 1);

    add_routes();
    http::ServerOptions options;
    options.port = 0;
    options.threads = 2;
    options.handle_signals = false;
    server_ = std::make_unique<http::Server>(app_, options);
    thread_ = std::thread([this] { server_->run(); });
  }

  // The host's routes, with stand-ins for two of the pack's.
  virtual void add_routes() {
    register_host_routes(app_);
    // Stands in for the pack's public appearance read, placed ahead of the
    // host's last three routes as the pack's routes are.
    http::Router pack;
    pack.get("/api/v1/system/appearance/ui", "ui",
             [](http::Request&) -> boost::asio::awaitable<http::Response> {
               co_return http::json_response(Json::array());
             });
    // Stands in for a pack route that changes settings.
    pack.post("/api/v1/system/settings", "save_settings",
              [](http::Request& request) -> boost::asio::awaitable<http::Response> {
                co_return http::json_response(Json{{"saved_by", request.current_admin().account}});
              });
    auto& routes = app_.router.routes;
    routes.insert(routes.end() - 3, pack.routes.begin(), pack.routes.end());
  }

  void TearDown() override {
    if (server_) {
      server_->stop();
      thread_.join();
      server_.reset();
    }
    settings().SECRET_KEY = saved_key_;
    DialectTest::TearDown();
  }

  static void add_user(db::Session& session, const std::string& account, int status,
                       std::optional<std::int64_t> oid) {
    users::UserCreator c;
    c.account = account;
    c.name = account;
    c.status = status;
    c.oid = oid;
    c.password = "pw-" + account;
    ASSERT_TRUE(users::insert_user(session, c).has_value());
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  HttpResult login(const std::string& body, const std::string& language = "en") {
    return http_request("POST", url("/api/v1/login/access-token"), body,
                        {kForm, "Accept-Language: " + language});
  }

  static Json json(const HttpResult& result) { return Json::parse(result.body); }

  // The bearer header of a login with `form`.
  std::string bearer(const std::string& form) {
    const HttpResult answer = login(form);
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return {};
    return "Authorization: Bearer " + json(answer).at("access_token").get<std::string>();
  }

  std::string saved_key_;
  bool ensure_first_admin_ok_ = false;
  http::Application app_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

TEST_P(HostRoutesTest, LoginAnswersATokenThatOpensProtectedRoutes) {
  ASSERT_TRUE(ensure_first_admin_ok_);
  const HttpResult answer = login("username=admin&password=admin-pw");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json token = json(answer);
  EXPECT_EQ(token.at("token_type"), "bearer");
  EXPECT_TRUE(token.at("platform_info").is_null());

  const HttpResult info =
      http_request("GET", url("/api/v1/user/info"), {},
                   {"Authorization: Bearer " + token.at("access_token").get<std::string>()});
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(json(info).at("account"), "admin");
  EXPECT_EQ(json(info).at("oid_list"), Json::array({1}));
  EXPECT_FALSE(json(info).contains("password"));
  auto session = db::open_session();
  Json stored = users::get_user_by_account(*session, "admin")->to_dict();
  stored["oid_list"] = Json::array({1});
  EXPECT_EQ(json(info), stored);
}

TEST_P(HostRoutesTest, OnlyAdministratorsPassTheAdministratorCheck) {
  ASSERT_TRUE(ensure_first_admin_ok_);
  const std::string admin = bearer("username=admin&password=admin-pw");
  const std::string member = bearer("username=member&password=pw-member");

  const HttpResult saved = http_request("POST", url("/api/v1/system/settings"), {}, {admin});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json(saved).at("saved_by"), "admin");

  const HttpResult refused =
      http_request("POST", url("/api/v1/system/settings"), {}, {member, "Accept-Language: zh-CN"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json(refused).at("detail"), "仅管理员可执行此操作");
  EXPECT_EQ(http_request("POST", url("/api/v1/system/settings")).status, 401);

  // Rights are read at every request: a revoked administrator is refused at once.
  auto session = db::open_session();
  session->sql() << "UPDATE sys_user SET is_admin = FALSE WHERE account = 'admin'";
  EXPECT_EQ(http_request("POST", url("/api/v1/system/settings"), {}, {admin}).status, 403);
}

TEST_P(HostRoutesTest, RefusedLoginsAnswer400WithATranslatedText) {
  const struct {
    std::string body;
    std::string language;
    std::string detail;
  } cases[] = {
      {"username=admin&password=wrong", "en", "Incorrect account or password"},
      {"username=nobody&password=wrong", "en", "Incorrect account or password"},
      {"username=admin&password=", "en", "Incorrect account or password"},
      {"username=admin&password=wrong", "zh-CN", "账号或密码错误"},
      {"username=disabled&password=pw-disabled", "en",
       "The account is disabled, please contact the administrator!"},
      {"username=homeless&password=pw-homeless", "en",
       "The account is not associated with any workspace, please contact the administrator!"},
      // The workspace is tested before the status.
      {"username=zero-ws&password=pw-zero-ws", "zh", "账号未关联任何工作空间，请联系管理员！"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResult answer = login(c.body, c.language);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(json(answer), (Json{{"detail", c.detail}}));
  }
}

// More clients than connections, with logins that spend tens of milliseconds
// hashing on a worker thread: no request may wait on a connection that a
// suspended request holds, so every one is answered, none with a 500 or 503.
TEST_P(HostRoutesTest, ATinyPoolServesManyConcurrentLoginsAndReads) {
  db::set_engine(std::make_shared<db::Engine>(database_->url(), 2));  // = the server's threads
  constexpr int kClients = 12;
  constexpr int kRounds = 4;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      try {
        for (int round = 0; round < kRounds && failures[c].empty(); ++round) {
          const HttpResult answer = login("username=admin&password=admin-pw");
          if (answer.status != 200) {
            failures[c] = "login: " + std::to_string(answer.status) + " " + answer.body;
            break;
          }
          const HttpResult info = http_request(
              "GET", url("/api/v1/user/info"), {},
              {"Authorization: Bearer " + json(answer).at("access_token").get<std::string>()});
          if (info.status != 200) {
            failures[c] = "user/info: " + std::to_string(info.status) + " " + info.body;
          }
        }
      } catch (const std::exception& e) {
        failures[c] = e.what();
      }
    });
  }
  for (auto& client : clients) client.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
}

TEST_P(HostRoutesTest, LoginWithoutItsFieldsIsAValidationError) {
  EXPECT_EQ(login("username=admin").status, 422);
  EXPECT_EQ(login("password=x").status, 422);
}

TEST_P(HostRoutesTest, ProtectedRoutesNeedAValidToken) {
  const Json claims = [] {
    auto session = db::open_session();
    return users::get_user_by_account(*session, "admin")->to_dict();
  }();
  const std::string expired = security::create_access_token(claims, std::chrono::minutes(-5));
  const std::string valid = security::create_access_token(claims, std::chrono::minutes(5));
  settings().SECRET_KEY = "someone-elses-key";
  const std::string forged = security::create_access_token(claims, std::chrono::minutes(5));
  settings().SECRET_KEY = "routes-test-key";

  const struct {
    std::vector<std::string> headers;
    std::string detail;
  } cases[] = {
      {{}, "Not authenticated"},
      {{"Authorization: Bearer " + expired}, "Token has expired"},
      {{"Authorization: Bearer " + forged}, "Invalid token"},
      {{"Authorization: Basic YWRtaW46YWRtaW4tcHc="}, "Not authenticated"},
      {{"Authorization: Bearer garbage"}, "Invalid token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    const HttpResult answer = http_request("GET", url("/api/v1/user/info"), {}, c.headers);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(json(answer), (Json{{"detail", c.detail}}));
    EXPECT_EQ(answer.header("www-authenticate"), "Bearer");
  }
  EXPECT_EQ(
      http_request("GET", url("/api/v1/user/info"), {}, {"Authorization: Bearer " + valid}).status,
      200);
}

TEST_P(HostRoutesTest, PublicPathsNeedNoToken) {
  const HttpResult health = http_request("GET", url("/api/v1/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(json(health), (Json{{"status", "ok"}}));
  EXPECT_EQ(http_request("GET", url("/api/v1/system/appearance/ui")).status, 200);
  EXPECT_TRUE(app_.is_public("GET", "/api/v1/system/appearance/picture/{file_id}"));
  EXPECT_FALSE(app_.is_public("POST", "/api/v1/system/appearance"));
  EXPECT_FALSE(app_.is_public("GET", "/api/v1/user/info"));
}

TEST_P(HostRoutesTest, TheLastThreeRoutesDescribeListAndRefuse) {
  const auto& routes = app_.router.routes;
  ASSERT_EQ(routes.size(), 8u);
  // register_host_routes added six; the test's own two went before the last three.
  EXPECT_EQ(routes[0]->path, "/api/v1/health");
  EXPECT_EQ(routes[1]->path, "/api/v1/login/access-token");
  EXPECT_EQ(routes[2]->path, "/api/v1/user/info");
  EXPECT_EQ(routes[5]->path, "/");
  EXPECT_EQ(routes[6]->path, "/docs");
  EXPECT_EQ(routes[7]->name, "not_found");

  const HttpResult root = http_request("GET", url("/"));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(json(root).at("service"), "velmo-host");

  // The list is read at request time, so it shows routes added later too.
  const Json docs = json(http_request("GET", url("/docs")));
  EXPECT_EQ(docs.front(), (Json{{"method", "GET"}, {"path", "/api/v1/health"}}));
  EXPECT_NE(std::find(docs.begin(), docs.end(),
                      Json{{"method", "GET"}, {"path", "/api/v1/system/appearance/ui"}}),
            docs.end());
  std::size_t methods = 0;
  for (const auto& route : routes) methods += route->methods.size();
  EXPECT_EQ(docs.size(), methods);

  for (const char* method : {"GET", "POST", "DELETE"}) {
    for (const char* path : {"/nothing-here", "/api", "/no/such/page"}) {
      const HttpResult missing = http_request(method, url(path));
      EXPECT_EQ(missing.status, 404) << method << " " << path;
      EXPECT_EQ(json(missing), (Json{{"detail", "Not Found"}})) << method << " " << path;
    }
  }
}

// The host's routes with the pack mounted as velmo-host mounts it.
class MountedPackTest : public HostRoutesTest {
 protected:
  void add_routes() override {
    register_host_routes(app_);
    tavlen_velmo::mounting::routemount::dynamic_fix_router(app_);
  }
};

// Credentials, fallbacks and administrators' settings are refused on the
// header when they cannot be served: the body announced is never sent.
TEST_P(MountedPackTest, BodiesThatWillBeRefusedAreNotRead) {
  const std::string member = bearer("username=member&password=pw-member");
  const struct {
    std::string request_line;
    std::string authorization;
    std::size_t length;
    int status;
  } cases[] = {
      {"POST /api/v1/login/access-token", "", 20000, 413},
      {"POST /api/v1/system/authentication/ldap/login", "", 20000, 413},
      {"POST /api/v1/system/authentication/logout", "", 20000, 413},
      {"PUT /api/v1/system/authentication/config/3", member, 1000, 403},
      {"POST /api/v1/system/authentication/config/3/check", member, 1000, 403},
      {"POST /api/v1/system/appearance", member, 1000, 403},
      {"POST /nowhere", "", 1000, 404},
      {"PUT /api/v2/anything", "", 1000, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    RawConnection connection(server_->port());
    connection.send(c.request_line + " HTTP/1.1\r\nHost: x\r\n" +
                    (c.authorization.empty() ? "" : c.authorization + "\r\n") +
                    "Content-Length: " + std::to_string(c.length) + "\r\n\r\n");
    EXPECT_EQ(connection.receive().result_int(), c.status);
    EXPECT_TRUE(connection.closed_by_server());
  }
}

// The same routes read what fits them, from whom they serve.
TEST_P(MountedPackTest, BodiesThatFitAreRead) {
  const std::string admin = bearer("username=admin&password=admin-pw");
  const std::string padding = "&padding=" + std::string(15000, 'p');
  EXPECT_EQ(login("username=admin&password=admin-pw" + padding).status, 200);

  const auto send = [&](const std::string& method, const std::string& path, const Json& body,
                        const std::string& authorization) {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (!authorization.empty()) headers.push_back(authorization);
    return http_request(method, url(path), body.dump(), headers);
  };
  const std::string sso = "/api/v1/system/authentication";
  const HttpResult saved =
      send("PUT", sso + "/config/3", Json{{"enable", false}, {"config", Json::object()}}, admin);
  EXPECT_EQ(saved.status, 200) << saved.body;
  // Read, then refused for what it says: the directory is not enabled.
  const HttpResult ldap = send("POST", sso + "/ldap/login",
                               Json{{"username", "u"}, {"password", std::string(15000, 'p')}}, "");
  EXPECT_EQ(ldap.status, 400) << ldap.body;
  const HttpResult logout =
      send("POST", sso + "/logout", Json{{"origin", 3}, {"data", std::string(15000, 'd')}}, "");
  EXPECT_EQ(logout.status, 200) << logout.body;
}

VELMO_INSTANTIATE_DIALECTS(HostRoutesTest);
VELMO_INSTANTIATE_DIALECTS(MountedPackTest);

}  // namespace
}  // namespace velmo
