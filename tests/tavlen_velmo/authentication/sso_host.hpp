// A velmo-host on its own database (a PostgreSQL schema, or a SQLite file; the
// test's parameter) for the single sign-on tests, with
// helpers to configure identity providers as the administrator, to log in and
// to count what a login wrote.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/db/engine.hpp"
#include "host/db/session.hpp"
#include "host/json.hpp"
#include "host/users/user.hpp"
#include "tests/host/support/databases.hpp"
#include "tests/support/dialect_host.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/services.hpp"

namespace velmo::testing {

inline constexpr const char* kSsoBase = "/api/v1/system/authentication";

class SsoHostTest : public DialectHostTest {
 protected:
  HttpResult call(const std::string& method, const std::string& path, const Json& body = nullptr,
                  std::vector<std::string> headers = {}) {
    if (!body.is_null()) headers.push_back("Content-Type: application/json");
    return http_request(method, host_->url(kSsoBase + path), body.is_null() ? "" : body.dump(),
                        headers);
  }
  HttpResult as_admin(const std::string& method, const std::string& path,
                      const Json& body = nullptr) {
    return call(method, path, body, {host_->admin_authorization(), "Accept-Language: en"});
  }

  // Stores and enables (or not) the settings of `origin`.
  void configure(int origin, const Json& config, bool enable = true) {
    const auto saved = as_admin("PUT", "/config/" + std::to_string(origin),
                                Json{{"enable", enable}, {"config", config}});
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  int count(const std::string& sql) {
    db::Session session(*engine_);
    int n = 0;
    session.sql() << sql, soci::into(n);
    return n;
  }
  int users(const std::string& account) {
    db::Session session(*engine_);
    int n = 0;
    session.sql() << "SELECT COUNT(*) FROM sys_user WHERE account = :a", soci::use(account),
        soci::into(n);
    return n;
  }
  int users(const std::string& account, const std::string& name, const std::string& email) {
    db::Session session(*engine_);
    int n = 0;
    session.sql() << "SELECT COUNT(*) FROM sys_user WHERE account = :a AND name = :n AND "
                     "email = :e",
        soci::use(account), soci::use(name), soci::use(email), soci::into(n);
    return n;
  }
  int links(int origin, const std::string& account) {
    db::Session session(*engine_);
    int n = 0;
    session.sql() << "SELECT COUNT(*) FROM sys_user_platform WHERE origin = :o AND "
                     "platform_uid = :a",
        soci::use(origin), soci::use(account), soci::into(n);
    return n;
  }
  void add_host_user(const std::string& account, const std::optional<std::string>& password) {
    db::Session session(*engine_);
    users::UserCreator creator;
    creator.account = account;
    creator.name = account;
    creator.oid = 1;
    creator.password = password;
    ASSERT_TRUE(users::insert_user(session, creator).has_value());
  }

  // The account that a host access token stands for, read over HTTP.
  std::string account_of(const Json& token) {
    const auto info =
        http_request("GET", host_->url("/api/v1/user/info"), {},
                     {"Authorization: Bearer " + token.at("access_token").get<std::string>()});
    EXPECT_EQ(info.status, 200) << info.body;
    return info.status == 200 ? Json::parse(info.body).at("account").get<std::string>() : "";
  }
};

// The "Cookie:" header that a browser sends back after `result` set the
// login-binding cookie; empty when it set none.
inline std::string login_cookie_of(const HttpResult& result) {
  const std::string set_cookie = result.header("set-cookie");
  if (set_cookie.empty()) return {};
  return "Cookie: " + set_cookie.substr(0, set_cookie.find(';'));
}

inline Json body_of(const HttpResult& result) { return Json::parse(result.body, nullptr, false); }

inline std::string detail_of(const HttpResult& result) {
  const Json body = body_of(result);
  return body.is_object() && body.contains("detail") ? body.at("detail").dump() : result.body;
}

}  // namespace velmo::testing
