// Single sign-on through a reverse proxy that serves the host's API under a
// path prefix of its own, driven by a client that keeps cookies as a browser
// does (sent back only within their path), and the cookie's Secure attribute
// when the host is reached over HTTPS.
#include <string>
#include <vector>

#include "tests/support/cookie_jar.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/tavlen_velmo/authentication/sso_host.hpp"

namespace velmo::testing {
namespace {

constexpr int kOauth2 = 4;
constexpr const char* kPrefix = "/velmo";

class BehindProxy : public SsoHostTest {
 protected:
  // A request through the proxy, as a browser at the proxy's address makes it.
  HttpResult browse(const std::string& path) {
    std::vector<std::string> headers = {"Accept-Language: en"};
    const std::string path_only = path.substr(0, path.find('?'));
    if (const std::string cookie = jar_.header_for(path_only); !cookie.empty()) {
      headers.push_back(cookie);
    }
    HttpResult result = http_request("GET", proxy_.url(path), {}, headers);
    jar_.take(result, path_only);
    return result;
  }

  Json oauth2_settings() const {
    return {{"authorize_url", provider_.url("/authorize")},
            {"token_url", provider_.url("/token")},
            {"userinfo_url", provider_.url("/userinfo")},
            {"redirect_url", kOidcRedirectUri},
            {"mapping", R"({"account": "sub", "name": "name"})"}};
  }

  const std::string api_ = std::string(kPrefix) + "/api/v1/system/authentication";

 private:
  CookieJar jar_;
  StubServer provider_{[](const StubRequest& request) {
    if (request.path() == "/token") {
      return reply(200, R"({"access_token":"an-access-token","token_type":"Bearer"})");
    }
    if (request.path() == "/userinfo") return reply(200, R"({"sub":"olga","name":"Olga"})");
    return reply(404, "{}");
  }};
  // Serves the host under kPrefix: "/velmo/api/..." is the host's "/api/...".
  StubServer proxy_{[this](const StubRequest& request) {
    const std::string target = request.target;
    if (!target.starts_with(std::string(kPrefix) + "/")) return reply(404, "{}");
    std::vector<std::string> headers;
    for (const auto& [name, value] : request.headers) {
      if (name == "cookie" || name == "accept-language") headers.push_back(name + ": " + value);
    }
    const HttpResult upstream =
        http_request(request.method, host_->url(target.substr(std::string(kPrefix).size())),
                     request.body, headers);
    StubAnswer answer =
        reply(static_cast<int>(upstream.status), upstream.body, upstream.header("content-type"));
    if (const std::string cookie = upstream.header("set-cookie"); !cookie.empty()) {
      answer.headers.emplace_back("Set-Cookie", cookie);
    }
    return answer;
  }};
};

TEST_P(BehindProxy, TheLoginCookieReachesTheReturnRouteUnderTheProxysPrefix) {
  configure(kOauth2, oauth2_settings());
  const auto address = browse(api_ + "/login/4");
  ASSERT_EQ(address.status, 200) << address.body;
  // Served over plain HTTP, the cookie is not marked for HTTPS alone.
  EXPECT_EQ(address.header("set-cookie").find("Secure"), std::string::npos);
  const std::string state = query_parameter(body_of(address).at("url"), "state");

  const auto back = browse(api_ + "/callback/oauth2?code=a-code&state=" + state);
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(users("olga"), 1);
}

TEST_P(BehindProxy, AnHttpsPublicAddressMakesTheLoginCookieSecure) {
  host_.reset();
  HostProcess::Options options;
  options.database_url = database_->url();
  options.environment["VELMO_PUBLIC_URL"] = "https://sso.example.test/velmo";
  host_ = std::make_unique<HostProcess>(options);
  configure(kOauth2, oauth2_settings());

  const auto address = call("GET", "/login/4");
  ASSERT_EQ(address.status, 200) << address.body;
  const std::string cookie = address.header("set-cookie");
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
}

VELMO_INSTANTIATE_DIALECTS(BehindProxy);

}  // namespace
}  // namespace velmo::testing
