// What the authentication API answers when an identity provider's answer
// cannot be used (not JSON, JSON of the wrong kind): the provider's fault, a
// 502, rather than the administrator's settings, a 400; when the provider
// sends the browser back with its refusal; and what of a provider's answer
// reaches the log. The provider is the tests' own server.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "tavlen_velmo/http/client.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/tavlen_velmo/authentication/sso_host.hpp"

namespace velmo::testing {
namespace {

constexpr int kOidc = 2;
constexpr int kOauth2 = 4;
constexpr const char* kProviderError =
    "\"The identity provider could not be reached or gave an unusable answer\"";

class ProviderAnswer : public SsoHostTest {
 protected:
  StubServer provider_{[this](const StubRequest& request) {
    if (request.path() == "/meta-text") return reply(200, "not json", "text/html");
    if (request.path() == "/meta-array" || request.path() == "/token") return reply(200, "[]");
    if (request.path() == "/meta") {
      return reply(200, Json{{"authorization_endpoint", provider_.url("/authorize")}}.dump());
    }
    if (request.path() == "/quoting-token") {
      // A provider that quotes the request it got in its refusal.
      const Json refusal = {
          {"error", "invalid_client"},
          {"error_description", "got Authorization: " + request.header("authorization") +
                                    " and the body " + request.body + std::string(5000, 'x')}};
      return reply(quoting_status_, refusal.dump());
    }
    return reply(404, "{}");
  }};
  std::atomic<int> quoting_status_ = 200;

  HttpResult login_address(int origin) {
    return call("GET", "/login/" + std::to_string(origin), nullptr, {"Accept-Language: en"});
  }

  // An OAuth 2.0 return with a code, under a state that this host issued.
  HttpResult oauth2_return() {
    const auto address = login_address(kOauth2);
    EXPECT_EQ(address.status, 200) << address.body;
    const std::string state = query_parameter(body_of(address).at("url"), "state");
    return call("GET", "/callback/oauth2?code=c&state=" + state, nullptr,
                {"Accept-Language: en", login_cookie_of(address)});
  }

  Json oauth2_settings(Json token_url) {
    return {{"authorize_url", provider_.url("/authorize")}, {"token_url", std::move(token_url)}};
  }
};

TEST_P(ProviderAnswer, ADiscoveryDocumentThatCannotBeUsedIsTheProvidersFault) {
  for (const char* path : {"/meta-text", "/meta-array"}) {
    SCOPED_TRACE(path);
    configure(kOidc, {{"metadata_url", provider_.url(path)}});
    const auto address = login_address(kOidc);
    EXPECT_EQ(address.status, 502) << address.body;
    EXPECT_EQ(detail_of(address), kProviderError);
  }
}

TEST_P(ProviderAnswer, ATokenAnswerThatIsAListIsTheProvidersFault) {
  configure(kOauth2, oauth2_settings(provider_.url("/token")));
  const auto answered_a_list = oauth2_return();
  EXPECT_EQ(answered_a_list.status, 502) << answered_a_list.body;
  EXPECT_EQ(detail_of(answered_a_list), kProviderError);

  // A token address of the wrong kind is the settings' fault.
  configure(kOauth2, oauth2_settings(5));
  EXPECT_EQ(oauth2_return().status, 400);
}

TEST_P(ProviderAnswer, AReturnWithTheProvidersRefusalNamesItAndEndsTheLogin) {
  configure(kOidc, {{"metadata_url", provider_.url("/meta")}});
  configure(kOauth2, oauth2_settings(provider_.url("/token")));
  for (const auto& [origin, route] : {std::pair{kOidc, "oidc"}, std::pair{kOauth2, "oauth2"}}) {
    SCOPED_TRACE(route);
    const auto address = login_address(origin);
    ASSERT_EQ(address.status, 200) << address.body;
    const std::string state = query_parameter(body_of(address).at("url"), "state");
    const std::string back = std::string("/callback/") + route + "?state=" + state;
    const std::vector<std::string> headers = {"Accept-Language: en", login_cookie_of(address)};

    const auto refused = call("GET",
                              back +
                                  "&error=access_denied&error_description=The+user+said+"
                                  "no%0D%0A" +
                                  std::string(400, 'z'),
                              nullptr, headers);
    EXPECT_EQ(refused.status, 400) << refused.body;
    const std::string detail = body_of(refused).at("detail");
    EXPECT_EQ(detail.rfind("The identity provider refused the login: access_denied (The user "
                           "said no\\x0D\\x0A",
                           0),
              0u)
        << detail;
    EXPECT_LT(detail.size(), 300u) << detail;
    // The refusal used the login up.
    const auto again = call("GET", back + "&code=a-code", nullptr, headers);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(detail_of(again),
              "\"The login request is unknown or has expired, please log in again\"");

    const auto address_2 = login_address(origin);
    const std::string state_2 = query_parameter(body_of(address_2).at("url"), "state");
    const auto bare =
        call("GET", std::string("/callback/") + route + "?error=server_error&state=" + state_2,
             nullptr, {"Accept-Language: en", login_cookie_of(address_2)});
    EXPECT_EQ(bare.status, 400) << bare.body;
    EXPECT_EQ(detail_of(bare), "\"The identity provider refused the login: server_error\"");
  }
}

TEST_P(ProviderAnswer, TheLogGetsAProvidersAnswerCutAndWithoutTheClientsCredentials) {
  // The second secret has characters that form encoding changes: the body
  // that the provider quotes holds it as "the%2Bclient%2Fsecret%3Dof%26this+test".
  const std::string secret = "the-client-secret-of-this-test";
  const std::string encoded_differently = "the+client/secret=of&this test";
  Json settings = oauth2_settings(provider_.url("/quoting-token"));
  settings["client_id"] = "the-client";
  struct Case {
    int status;
    const char* auth_method;
    const std::string& secret;
  };
  for (const Case& c : {Case{200, "basic", secret}, Case{200, "post", secret},
                        Case{400, "basic", secret}, Case{200, "post", encoded_differently}}) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.auth_method + " " + c.secret);
    quoting_status_ = c.status;
    settings["token_auth_method"] = c.auth_method;
    settings["client_secret"] = c.secret;
    configure(kOauth2, settings);
    EXPECT_EQ(oauth2_return().status, 502);
  }
  const std::string log = host_->output();
  // The provider was heard: its refusal is in the log, cut.
  EXPECT_NE(log.find("invalid_client"), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(1000, 'x')), std::string::npos);
  for (const std::string& text : {secret, encoded_differently}) {
    EXPECT_EQ(log.find(text), std::string::npos) << log;
    EXPECT_EQ(log.find(tavlen_velmo::http::quote_plus(text)), std::string::npos) << log;
  }
  // base64 of "the-client:" and of the start of the secret.
  EXPECT_EQ(log.find("dGhlLWNsaWVudDp0aGUtY2xpZW50LXNlY3JldC"), std::string::npos) << log;
}

VELMO_INSTANTIATE_DIALECTS(ProviderAnswer);

}  // namespace
}  // namespace velmo::testing
