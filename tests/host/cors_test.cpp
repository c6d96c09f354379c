// Cross-origin calls to a real velmo-host: the pages of the origins that
// VELMO_CORS_ORIGINS lists may call it with credentials, preflight included;
// any other origin's page gets no permission to read the answers.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_process.hpp"
#include "tests/support/http_client.hpp"

namespace velmo::testing {
namespace {

constexpr const char* kListed = "http://127.0.0.1:5173";
constexpr const char* kUnlisted = "http://127.0.0.1:5174";
constexpr const char* kLoginAddress = "/api/v1/system/authentication/login/2";

class Cors : public ::testing::Test {
 protected:
  static HostProcess::Options with_origins(const std::string& origins) {
    HostProcess::Options options;
    options.environment["VELMO_CORS_ORIGINS"] = origins;
    return options;
  }

  static HttpResult preflight(const HostProcess& host, const std::string& origin) {
    return http_request("OPTIONS", host.url(kLoginAddress), {},
                        {"Origin: " + origin, "Access-Control-Request-Method: GET",
                         "Access-Control-Request-Headers: authorization, content-type"});
  }

  // The administrator's own user record, asked for with credentials.
  static HttpResult credentialed(const HostProcess& host, const std::string& origin) {
    return http_request("GET", host.url("/api/v1/user/info"), {},
                        {"Origin: " + origin, host.admin_authorization()});
  }

  HostProcess host_{with_origins(std::string(kListed) + ", https://app.example.test")};
};

TEST_F(Cors, AListedOriginsPreflightIsAnsweredWithItsOriginAndCredentials) {
  const auto answer = preflight(host_, kListed);
  EXPECT_EQ(answer.status, 204) << answer.body;
  EXPECT_EQ(answer.header("access-control-allow-origin"), kListed);
  EXPECT_EQ(answer.header("access-control-allow-credentials"), "true");
  EXPECT_NE(answer.header("access-control-allow-methods").find("GET"), std::string::npos);
  EXPECT_EQ(answer.header("access-control-allow-headers"), "authorization, content-type");
}

TEST_F(Cors, AListedOriginsCredentialedRequestMayBeRead) {
  const auto answer = credentialed(host_, kListed);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("access-control-allow-origin"), kListed);
  EXPECT_EQ(answer.header("access-control-allow-credentials"), "true");
  EXPECT_NE(answer.header("vary").find("Origin"), std::string::npos);
  // A refusal too: the page must be able to read why.
  const auto refused =
      http_request("GET", host_.url("/api/v1/user/info"), {}, {"Origin: " + std::string(kListed)});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("access-control-allow-origin"), kListed);
}

TEST_F(Cors, AnOriginThatIsNotListedGetsNoPermission) {
  for (const std::string origin : {kUnlisted, "null", "http://127.0.0.1:5173.evil.test"}) {
    SCOPED_TRACE(origin);
    const auto asked = preflight(host_, origin);
    EXPECT_NE(asked.status, 204);
    EXPECT_EQ(asked.header("access-control-allow-origin"), "");
    const auto answer = credentialed(host_, origin);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("access-control-allow-origin"), "");
    EXPECT_EQ(answer.header("access-control-allow-credentials"), "");
  }
}

TEST_F(Cors, WithoutTheSettingNoOriginGetsPermission) {
  const HostProcess plain;
  EXPECT_EQ(preflight(plain, kListed).header("access-control-allow-origin"), "");
  EXPECT_EQ(credentialed(plain, kListed).header("access-control-allow-origin"), "");
}

// The setting is written as an operator writes it; browsers send an origin
// in one form, which is what must match.
TEST(CorsSetting, OriginsMatchAsBrowsersSendThem) {
  HostProcess::Options options;
  options.environment["VELMO_CORS_ORIGINS"] =
      "HTTPS://Admin.Example.Test, https://app.example.test:443, http://127.0.0.1:05173";
  options.environment["VELMO_MAX_BODY_BYTES"] = "1024";
  const HostProcess host(options);
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://admin.example.test", true},
      {"https://app.example.test", true},
      {"http://127.0.0.1:5173", true},
      {"https://app.example.test:443", false},  // no browser sends the default port
      {"http://app.example.test", false},
      {"https://evil.example.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const std::string origin = c.origin;
    const auto answer = http_request("GET", host.url("/api/v1/user/info"), {},
                                     {"Origin: " + origin, host.admin_authorization()});
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("access-control-allow-origin"), c.allowed ? origin : "");
    // A body over the limit is refused before a route sees it; the page
    // still reads why.
    const auto refused =
        http_request("POST", host.url("/api/v1/login/access-token"),
                     "username=admin&password=" + std::string(2000, 'p'), {"Origin: " + origin});
    EXPECT_EQ(refused.status, 413) << refused.body;
    EXPECT_EQ(refused.header("access-control-allow-origin"), c.allowed ? origin : "");
  }
}

// A browser sends an IPv6 host in one form (lower-case, zeros compressed, no
// dotted tail), whatever form the operator listed it in.
TEST(CorsSetting, IPv6OriginsMatchAsBrowsersSendThem) {
  HostProcess::Options options;
  options.environment["VELMO_CORS_ORIGINS"] =
      "http://[::ffff:7f00:1]:8080, http://[::102:304]:8080, http://[::FFFF:127.0.0.1], "
      "http://[2001:DB8:0:0:1:0:0:1], http://[2001:db8:0:1:1:1:1:1], "
      "http://[0:0:0:0:0:0:0:1]:80, http://[::]";
  const HostProcess host(options);
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://[::ffff:7f00:1]:8080", true},
      {"http://[::102:304]:8080", true},
      {"http://[::ffff:7f00:1]", true},
      {"http://[2001:db8::1:0:0:1]", true},
      {"http://[2001:db8:0:1:1:1:1:1]", true},
      {"http://[::1]", true},
      {"http://[::]", true},
      // Forms no browser sends.
      {"http://[::ffff:127.0.0.1]:8080", false},
      {"http://[::1.2.3.4]:8080", false},
      {"http://[2001:DB8::1:0:0:1]", false},
      {"http://[2001:db8:0:0:1::1]", false},
      {"http://[2001:db8::1:1:1:1:1]", false},
      {"http://[::1]:80", false},
      {"http://[::2]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const std::string origin = c.origin;
    const auto asked = http_request("OPTIONS", host.url(kLoginAddress), {},
                                    {"Origin: " + origin, "Access-Control-Request-Method: POST"});
    EXPECT_EQ(asked.status == 204, c.allowed) << asked.status << " " << asked.body;
    EXPECT_EQ(asked.header("access-control-allow-origin"), c.allowed ? origin : "");
    const auto answer = http_request("GET", host.url("/api/v1/user/info"), {},
                                     {"Origin: " + origin, host.admin_authorization()});
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("access-control-allow-origin"), c.allowed ? origin : "");
  }
}

TEST(CorsSetting, WhatCanNeverMatchStopsTheStartWithTheReason) {
  const struct {
    const char* value;
    const char* reason;
  } cases[] = {
      {"https://*.example.test", "wildcard"},
      {"https://app.example.test/", "no path"},
      {"https://app.example.test:0", "port"},
      {"http://[::1.2.3.04]:8080", "the IPv6 address is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    HostProcess::Options options;
    options.environment["VELMO_CORS_ORIGINS"] = c.value;
    options.start_may_fail = true;
    const HostProcess host(options);
    ASSERT_EQ(host.exit_code(), 1) << host.output();
    EXPECT_NE(host.output().find("VELMO_CORS_ORIGINS"), std::string::npos) << host.output();
    EXPECT_NE(host.output().find(c.reason), std::string::npos) << host.output();
  }
}

}  // namespace
}  // namespace velmo::testing
