// Whole single sign-on logins through velmo-host's authentication API against
// the npm OpenID Connect provider: OAuth 2.0 and OpenID Connect, from the login
// address through the provider's pages to the host token, and back out. First
// logins that arrive together go to an OAuth 2.0 provider of the tests' own,
// which answers at once.
#include <barrier>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/users/user_platform.hpp"
#include "tavlen_velmo/authentication/grantwell.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/tavlen_velmo/authentication/sso_host.hpp"

namespace velmo::testing {
namespace {

constexpr int kOidc = 2;
constexpr int kOauth2 = 4;

Json oauth2_settings(const std::string& issuer) {
  return {{"authorize_url", issuer + "/auth"},
          {"token_url", issuer + "/token"},
          {"userinfo_url", issuer + "/me"},
          {"introspect_url", issuer + "/token/introspection"},
          {"revoke_url", issuer + "/token/revocation"},
          {"redirect_url", kOidcRedirectUri},
          {"logout_redirect_url", kOidcPostLogoutRedirectUri},
          {"default_scope", "openid profile email"},
          {"client_id", kOidcBasicClient.client_id},
          {"client_secret", kOidcBasicClient.client_secret}};
}

Json oidc_settings(const std::string& issuer) {
  return {{"metadata_url", oidc_discovery_url(issuer)},
          {"client_id", kOidcPostClient.client_id},
          {"client_secret", kOidcPostClient.client_secret},
          {"redirect_uri", kOidcRedirectUri},
          {"mapping", R"({"account": "sub", "name": "name", "email": "email"})"}};
}

class ProviderLogin : public SsoHostTest {
 protected:
  // A login that the provider sent back: the host's return route with the
  // code and the state, and the browser's cookie.
  struct Return {
    std::string path;
    std::string cookie;
  };

  // Starts a login at `origin` and signs in at the provider as `login`.
  Return sign_in(int origin, const std::string& route, const std::string& login) {
    const auto address = call("GET", "/login/" + std::to_string(origin));
    EXPECT_EQ(address.status, 200) << address.body;
    if (address.status != 200) throw std::runtime_error("no login address: " + address.body);
    const std::string back = log_in_at_provider(body_of(address).at("url"), login);
    return {"/callback/" + route + "?code=" + query_parameter(back, "code") +
                "&state=" + query_parameter(back, "state"),
            login_cookie_of(address)};
  }

  HttpResult come_back(const Return& login) {
    return call("GET", login.path, nullptr, {"Accept-Language: en", login.cookie});
  }

  // Starts a login at `origin`, signs in at the provider as `login`, and
  // brings the code back to the host's return route.
  HttpResult log_in(int origin, const std::string& route, const std::string& login) {
    return come_back(sign_in(origin, route, login));
  }

  // Two logins of `login`: the first makes the user (with the provider's name
  // and e-mail) and its link, the second nothing. The second login's answer.
  Json log_in_twice(int origin, const std::string& route, const std::string& login) {
    const auto first = log_in(origin, route, login);
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(account_of(body_of(first)), login);
    EXPECT_EQ(users(login, "User " + login, login + "@example.test"), 1);
    const auto second = log_in(origin, route, login);
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(users(login), 1);
    EXPECT_EQ(links(origin, login), 1);
    return body_of(second);
  }
};

TEST_P(ProviderLogin, OAuth2LoginOnceCreatesTheUserAndLogoutRevokesTheToken) {
  VELMO_REQUIRE_OIDC(issuer);
  configure(kOauth2, oauth2_settings(issuer));

  const Json token_data = log_in_twice(kOauth2, "oauth2", "frank").at("platform_info");
  const std::string access_token = token_data.at("access_token");
  auto client = tavlen_velmo::authentication::get_instance(oauth2_settings(issuer));
  EXPECT_EQ(run(client->introspect_token(access_token)).at("active"), true);
  const auto out = call("POST", "/logout", {{"origin", kOauth2}, {"data", token_data.dump()}});
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(body_of(out).at("url"), kOidcPostLogoutRedirectUri);
  EXPECT_EQ(run(client->introspect_token(access_token)).at("active"), false);

  const auto bad_data = call("POST", "/logout", {{"origin", kOauth2}, {"data", "[1]"}});
  EXPECT_EQ(bad_data.status, 400);
  EXPECT_EQ(detail_of(bad_data), "\"Invalid token data format\"");

  const auto takeover = log_in(kOauth2, "oauth2", "admin");
  EXPECT_EQ(takeover.status, 400) << takeover.body;
  EXPECT_EQ(detail_of(takeover), "\"The account admin already exists\"");
  EXPECT_EQ(links(kOauth2, "admin"), 0);
}

TEST_P(ProviderLogin, OidcLoginOnceCreatesTheUserAndLogoutGivesTheEndSessionAddress) {
  VELMO_REQUIRE_OIDC(issuer);
  configure(kOidc, oidc_settings(issuer));

  const Json token_data = log_in_twice(kOidc, "oidc", "grace").at("platform_info");
  ASSERT_TRUE(token_data.contains("id_token")) << token_data.dump();
  const auto out = call("POST", "/logout", {{"origin", kOidc}, {"data", token_data.dump()}});
  ASSERT_EQ(out.status, 200) << out.body;
  const std::string address = body_of(out).at("url");
  EXPECT_EQ(address.rfind(issuer + "/session/end?id_token_hint=", 0), 0u) << address;
  EXPECT_EQ(query_parameter(address, "id_token_hint"), token_data.at("id_token"));
  EXPECT_EQ(body_of(call("POST", "/logout", {{"origin", kOidc}, {"data", "{}"}})).at("url"),
            nullptr);

  const auto takeover = log_in(kOidc, "oidc", "admin");
  EXPECT_EQ(takeover.status, 400) << takeover.body;
  EXPECT_EQ(links(kOidc, "admin"), 0);
}

TEST_P(ProviderLogin, TheLoginRoutesNeedNoAccessTokenButTheStateOfTheRightKind) {
  VELMO_REQUIRE_OIDC(issuer);
  configure(kOidc, oidc_settings(issuer));
  configure(kOauth2, oauth2_settings(issuer));
  // The OpenID Connect state does not serve an OAuth 2.0 return.
  const auto address = call("GET", "/login/2");
  ASSERT_EQ(address.status, 200) << address.body;
  const std::string back = log_in_at_provider(body_of(address).at("url"), "henry");
  const auto crossed = call("GET",
                            "/callback/oauth2?code=" + query_parameter(back, "code") +
                                "&state=" + query_parameter(back, "state"),
                            nullptr, {login_cookie_of(address)});
  EXPECT_EQ(crossed.status, 400);
  EXPECT_EQ(users("henry"), 0);
}

// Providers rotate their signing keys on a schedule. The logins that meet the
// fetch of the new key set all wait for that one fetch, rather than being
// refused while it is in flight and having to start again.
TEST_P(ProviderLogin, LoginsAtAKeyRotationWaitForOneFetchOfTheKeySet) {
  VELMO_REQUIRE_OIDC(issuer);
  configure(kOidc, oidc_settings(rotating_oidc_issuer(issuer)));
  // The host keeps the key set of a login before the rotation.
  const auto before = log_in(kOidc, "oidc", "ivy");
  ASSERT_EQ(before.status, 200) << before.body;

  // The new key set is held until every login's code has been redeemed, so
  // that their ID-token checks meet its fetch in flight.
  constexpr int kLogins = 8;
  rotate_oidc_key(issuer, kLogins);
  std::vector<Return> returns;
  for (int i = 0; i < kLogins; ++i) {
    returns.push_back(sign_in(kOidc, "oidc", "rotated-" + std::to_string(i)));
  }
  std::vector<HttpResult> answers(kLogins);
  std::vector<std::thread> at_once;
  for (int i = 0; i < kLogins; ++i) {
    at_once.emplace_back([&, i] {
      try {
        answers[i] = come_back(returns[i]);
      } catch (const std::exception& e) {
        answers[i].body = e.what();
      }
    });
  }
  for (auto& login : at_once) login.join();

  for (int i = 0; i < kLogins; ++i) {
    const std::string account = "rotated-" + std::to_string(i);
    EXPECT_EQ(answers[i].status, 200) << account << ": " << answers[i].body;
    EXPECT_EQ(users(account), 1) << account;
  }
  EXPECT_EQ(oidc_key_set_fetches(issuer), 1);
}

VELMO_INSTANTIATE_DIALECTS(ProviderLogin);

// An OAuth 2.0 provider that answers at once: the code "<name>" logs in <name>.
StubAnswer instant_oauth2(const StubRequest& request) {
  if (request.path() == "/token") {
    const std::string code = query_parameter("http://x/?" + request.body, "code");
    return reply(200, Json{{"access_token", "at-" + code}, {"token_type", "bearer"}}.dump());
  }
  if (request.path() == "/userinfo") {
    const std::string bearer = request.header("authorization");
    return reply(200, Json{{"username", bearer.substr(bearer.find("at-") + 3)}}.dump());
  }
  return reply(404, "{}");
}

class SimultaneousFirstLogins : public SsoHostTest {
 protected:
  void SetUp() override {
    SsoHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    configure(kOauth2, {{"authorize_url", provider_.url("/authorize")},
                        {"token_url", provider_.url("/token")},
                        {"userinfo_url", provider_.url("/userinfo")},
                        {"client_id", "velmo"},
                        {"client_secret", "oauth2-secret"}});
  }

  // Logins of `account` started one by one, as in as many browser tabs, and
  // brought back to the host all at once. Their answers.
  std::vector<HttpResult> log_in_together(const std::string& account, int logins) {
    std::vector<std::string> returns;
    std::vector<std::string> cookies;
    for (int i = 0; i < logins; ++i) {
      const auto address = call("GET", "/login/4");
      EXPECT_EQ(address.status, 200) << address.body;
      returns.push_back("/callback/oauth2?code=" + account +
                        "&state=" + query_parameter(body_of(address).at("url"), "state"));
      cookies.push_back(login_cookie_of(address));
    }
    std::vector<HttpResult> answers(logins);
    std::barrier start(logins);
    std::vector<std::thread> browsers;
    for (int i = 0; i < logins; ++i) {
      browsers.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = call("GET", returns[i], nullptr, {"Accept-Language: en", cookies[i]});
      });
    }
    for (auto& browser : browsers) browser.join();
    return answers;
  }

  // The id of the user that a host access token stands for, read over HTTP.
  std::int64_t user_id_of(const HttpResult& login) {
    const auto info = http_request(
        "GET", host_->url("/api/v1/user/info"), {},
        {"Authorization: Bearer " + body_of(login).at("access_token").get<std::string>()});
    EXPECT_EQ(info.status, 200) << info.body;
    return info.status == 200 ? body_of(info).at("id").get<std::int64_t>() : 0;
  }

  std::optional<std::int64_t> host_user_id(const std::string& account) {
    db::Session session(*engine_);
    const auto user = users::get_user_by_account(session, account);
    return user ? std::optional(user->id) : std::nullopt;
  }

  StubServer provider_{instant_oauth2};
};

// A person who double-submits a first login, or opens it in several tabs: every
// one of the logins gets in, all as the one user that the first of them made.
TEST_P(SimultaneousFirstLogins, OfANewAccountAllLogInAsTheOneUserMade) {
  constexpr int kLogins = 8;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    const std::string account = "tabs" + std::to_string(round);
    SCOPED_TRACE(account);
    const auto answers = log_in_together(account, kLogins);
    EXPECT_EQ(users(account), 1);
    const std::int64_t made = host_user_id(account).value_or(0);
    for (const auto& answer : answers) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      if (answer.status == 200) {
        EXPECT_EQ(user_id_of(answer), made);
      }
    }
    EXPECT_EQ(links(kOauth2, account), 1);
  }
}

// A host account of the external account's name is logged in only when a link
// of this provider names it: the same account without one is refused, however
// many logins ask for it at once.
TEST_P(SimultaneousFirstLogins, OfAHostAccountLogInOnlyWhenLinkedToIt) {
  constexpr int kLogins = 8;
  const struct {
    std::string account;
    bool linked;
  } cases[] = {{"linked", true}, {"unlinked", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    add_host_user(c.account, "host-pw");
    const std::int64_t host_id = *host_user_id(c.account);
    if (c.linked) {
      db::Session session(*engine_);
      users::UserPlatformModel link{0, kOauth2, c.account, host_id};
      users::add_user_platform(session, link);
    }
    for (const auto& answer : log_in_together(c.account, kLogins)) {
      if (c.linked) {
        EXPECT_EQ(answer.status, 200) << answer.body;
        if (answer.status == 200) {
          EXPECT_EQ(user_id_of(answer), host_id);
        }
      } else {
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_EQ(detail_of(answer), "\"The account unlinked already exists\"");
      }
    }
    EXPECT_EQ(users(c.account), 1);
    EXPECT_EQ(links(kOauth2, c.account), c.linked ? 1 : 0);
  }
}

VELMO_INSTANTIATE_DIALECTS(SimultaneousFirstLogins);

}  // namespace
}  // namespace velmo::testing
