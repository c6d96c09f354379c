// What the authentication API answers when an identity provider's answer
// cannot be used (not JSON, JSON of the wrong kind): the provider's fault, a
// 502, rather than the administrator's settings, a 400. The provider is the
// tests' own server.
#include <string>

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
  StubServer provider_{[](const StubRequest& request) {
    if (request.path() == "/meta-text") return reply(200, "not json", "text/html");
    if (request.path() == "/meta-array" || request.path() == "/token") return reply(200, "[]");
    return reply(404, "{}");
  }};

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

VELMO_INSTANTIATE_DIALECTS(ProviderAnswer);

}  // namespace
}  // namespace velmo::testing
