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

}  // namespace
}  // namespace velmo::testing
