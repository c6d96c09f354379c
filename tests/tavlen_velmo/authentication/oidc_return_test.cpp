// The OpenID Connect return through velmo-host against a provider of the
// tests' own that answers what each case needs: the ID token of the token
// answer decides whether anyone is logged in, and the userinfo must be of the
// token's subject.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/oidc_provider.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/support/token_signer.hpp"
#include "tests/tavlen_velmo/authentication/sso_host.hpp"

namespace velmo::testing {
namespace {

constexpr int kOidc = 2;
constexpr const char* kClientId = "velmo-own";
constexpr const char* kClientSecret = "a-client-secret-of-32-bytes-long";
constexpr const char* kProviderError =
    "\"The identity provider could not be reached or gave an unusable answer\"";

// What the provider answers under one path prefix ("/p<n>"): its discovery
// document, key set, token answer and userinfo.
struct Answers {
  Json keys;
  Json tokens;
  Json userinfo;
};

class OidcReturn : public SsoHostTest {
 protected:
  // The issuer, and the prefix of every address, of the answers `n`.
  std::string issuer(std::size_t n) const { return provider_.url("/p" + std::to_string(n)); }

  // Serves `answers` under a prefix of their own, so that what the host keeps
  // of one provider does not serve another; returns the prefix's number.
  std::size_t serve(Answers answers) {
    std::lock_guard lock(mutex_);
    served_.push_back(std::move(answers));
    return served_.size() - 1;
  }
  void replace(std::size_t n, Answers answers) {
    std::lock_guard lock(mutex_);
    served_.at(n) = std::move(answers);
  }

  // Points the host at the answers `n` and logs in through it: the login
  // address, then the return with a code and the state.
  HttpResult log_in(std::size_t n) {
    const std::string base = issuer(n);
    configure(kOidc, {{"metadata_url", base + "/.well-known/openid-configuration"},
                      {"client_id", kClientId},
                      {"client_secret", kClientSecret},
                      {"redirect_uri", kOidcRedirectUri},
                      {"mapping", R"({"account": "sub", "name": "name"})"}});
    const auto address = call("GET", "/login/2");
    EXPECT_EQ(address.status, 200) << address.body;
    const std::string state = query_parameter(body_of(address).at("url"), "state");
    return call("GET", "/callback/oidc?code=a-code&state=" + state, nullptr,
                {"Accept-Language: en", login_cookie_of(address)});
  }

  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : provider_.requests()) n += request.path() == path ? 1 : 0;
    return n;
  }

  Json claims(std::size_t n, const std::string& subject) const {
    return {{"iss", issuer(n)},
            {"aud", kClientId},
            {"sub", subject},
            {"iat", now_seconds()},
            {"exp", now_seconds() + 300}};
  }

  const Signer signer_{"published"};

 private:
  StubAnswer answer(const StubRequest& request) {
    const std::string path = request.path();
    const auto slash = path.find('/', 1);
    const std::size_t n = std::stoul(path.substr(2, slash - 2));
    const std::string endpoint = path.substr(slash);
    const std::string base = issuer(n);
    std::lock_guard lock(mutex_);
    const Answers& answers = served_.at(n);
    if (endpoint == "/.well-known/openid-configuration") {
      return reply(200, Json{{"issuer", base},
                             {"authorization_endpoint", base + "/authorize"},
                             {"token_endpoint", base + "/token"},
                             {"userinfo_endpoint", base + "/userinfo"},
                             {"jwks_uri", base + "/jwks"}}
                            .dump());
    }
    if (endpoint == "/jwks") return reply(200, answers.keys.dump());
    if (endpoint == "/token") return reply(200, answers.tokens.dump());
    if (endpoint == "/userinfo") return reply(200, answers.userinfo.dump());
    return reply(404, "{}");
  }

  std::mutex mutex_;
  std::vector<Answers> served_;
  StubServer provider_{[this](const StubRequest& request) { return answer(request); }};
};

TEST_P(OidcReturn, OnlyAnIdTokenThatPassesEveryCheckLogsTheUserIn) {
  const Signer unpublished("published");
  const Json published = {{"keys", {signer_.jwk()}}};
  const auto tokens = [](const std::string& id_token) {
    return Json{
        {"access_token", "an-access-token"}, {"token_type", "Bearer"}, {"id_token", id_token}};
  };
  const auto with = [](Json claims, const Json& changes) {
    claims.update(changes);
    return claims;
  };
  const auto tampered = [](std::string token) {
    const auto middle = token.rfind('.') + 10;
    token[middle] = token[middle] == 'A' ? 'B' : 'A';
    return token;
  };

  struct Case {
    const char* name;
    // The answers for the provider whose issuer is the argument's.
    std::function<Answers(std::size_t)> answers;
    bool logs_in;
  };
  const Json carol = {{"sub", "carol"}, {"name", "Carol"}};
  const std::vector<Case> cases = {
      {"audience of another client",
       [&](std::size_t n) {
         return Answers{published,
                        tokens(signer_.rs256(with(claims(n, "carol"), {{"aud", "other"}}))), carol};
       },
       false},
      {"another issuer",
       [&](std::size_t n) {
         return Answers{
             published,
             tokens(signer_.rs256(with(claims(n, "carol"), {{"iss", "https://elsewhere"}}))),
             carol};
       },
       false},
      {"expired an hour ago",
       [&](std::size_t n) {
         return Answers{
             published,
             tokens(signer_.rs256(with(claims(n, "carol"), {{"iat", now_seconds() - 3900},
                                                            {"exp", now_seconds() - 3600}}))),
             carol};
       },
       false},
      {"signed by a key the provider never published",
       [&](std::size_t n) {
         return Answers{published, tokens(unpublished.rs256(claims(n, "carol"))), carol};
       },
       false},
      {"alg none",
       [&](std::size_t n) {
         return Answers{published,
                        tokens(Signer::signing_input({{"alg", "none"}, {"kid", "published"}},
                                                     claims(n, "carol")) +
                               "."),
                        carol};
       },
       false},
      {"HS256 keyed with the client secret",
       [&](std::size_t n) {
         return Answers{published,
                        tokens(Signer::hs256(kClientSecret, claims(n, "carol"),
                                             {{"alg", "HS256"}, {"kid", "published"}})),
                        carol};
       },
       false},
      {"tampered signature",
       [&](std::size_t n) {
         return Answers{published, tokens(tampered(signer_.rs256(claims(n, "carol")))), carol};
       },
       false},
      {"no id_token",
       [&](std::size_t) {
         return Answers{
             published, {{"access_token", "an-access-token"}, {"token_type", "Bearer"}}, carol};
       },
       false},
      {"a key set whose keys are no list",
       [&](std::size_t n) {
         return Answers{{{"keys", "nope"}}, tokens(signer_.rs256(claims(n, "carol"))), carol};
       },
       false},
      {"userinfo of another subject",
       [&](std::size_t n) {
         return Answers{published,
                        tokens(signer_.rs256(claims(n, "carol"))),
                        {{"sub", "mallory"}, {"name", "Carol"}}};
       },
       false},
      {"every check passes",
       [&](std::size_t n) {
         return Answers{published, tokens(signer_.rs256(claims(n, "carol"))), carol};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = serve({});
    replace(n, c.answers(n));
    const auto back = log_in(n);
    if (c.logs_in) {
      EXPECT_EQ(back.status, 200) << back.body;
      EXPECT_EQ(account_of(body_of(back)), "carol");
      EXPECT_EQ(users("carol"), 1);
    } else {
      EXPECT_EQ(back.status, 502) << back.body;
      EXPECT_EQ(detail_of(back), kProviderError);
      EXPECT_EQ(users("carol") + users("mallory"), 0);
      EXPECT_EQ(links(kOidc, "carol"), 0);
    }
  }
}

TEST_P(OidcReturn, KeySetsAreKeptBetweenLoginsAndFetchedAgainForAnUnknownKey) {
  const Signer rotated("rotated");
  const std::size_t n = serve({});
  const auto answers = [&](const Signer& signing, const Json& keys, const std::string& subject) {
    return Answers{
        keys,
        {{"access_token", "an-access-token"}, {"id_token", signing.rs256(claims(n, subject))}},
        {{"sub", subject}}};
  };
  const std::string prefix = "/p" + std::to_string(n);

  replace(n, answers(signer_, {{"keys", {signer_.jwk()}}}, "dave"));
  EXPECT_EQ(log_in(n).status, 200);
  replace(n, answers(signer_, {{"keys", {signer_.jwk()}}}, "erin"));
  EXPECT_EQ(log_in(n).status, 200);
  EXPECT_EQ(requests_for(prefix + "/jwks"), 1u);
  EXPECT_EQ(requests_for(prefix + "/.well-known/openid-configuration"), 1u);

  replace(n, answers(rotated, {{"keys", {signer_.jwk(), rotated.jwk()}}}, "fay"));
  const auto after_rotation = log_in(n);
  EXPECT_EQ(after_rotation.status, 200) << after_rotation.body;
  EXPECT_EQ(requests_for(prefix + "/jwks"), 2u);
  EXPECT_EQ(users("fay"), 1);
}

VELMO_INSTANTIATE_DIALECTS(OidcReturn);

}  // namespace
}  // namespace velmo::testing
