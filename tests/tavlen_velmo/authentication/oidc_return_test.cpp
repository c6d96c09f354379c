// The OpenID Connect return through velmo-host against a provider of the
// tests' own that answers what each case needs: the ID token of the token
// answer decides whether anyone is logged in, and the userinfo must be of the
// token's subject; a code redeems only under the login that asked for it.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tavlen_velmo/authentication/utils.hpp"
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

// What the provider answers to a token request, in place of a fixed answer.
using Redeem = std::function<StubAnswer(const StubRequest&)>;

// A login as the browser sees it: the address it is sent to, and the cookie
// it then holds.
struct StartedLogin {
  std::string url;
  std::string cookie;
  std::string state() const { return query_parameter(url, "state"); }
  std::string nonce() const { return query_parameter(url, "nonce"); }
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
  void redeem_with(std::size_t n, Redeem redeem) {
    std::lock_guard lock(mutex_);
    redeemers_[n] = std::move(redeem);
  }

  // Points the host at the answers `n`.
  void point_at(std::size_t n) {
    const std::string base = issuer(n);
    configure(kOidc, {{"metadata_url", base + "/.well-known/openid-configuration"},
                      {"client_id", kClientId},
                      {"client_secret", kClientSecret},
                      {"redirect_uri", kOidcRedirectUri},
                      {"mapping", R"({"account": "sub", "name": "name"})"}});
  }

  StartedLogin start_login() {
    const auto address = call("GET", "/login/2");
    EXPECT_EQ(address.status, 200) << address.body;
    return {body_of(address).at("url"), login_cookie_of(address)};
  }

  HttpResult come_back(const StartedLogin& login, const std::string& code,
                       const std::string& state) {
    return call("GET", "/callback/oidc?code=" + code + "&state=" + state, nullptr,
                {"Accept-Language: en", login.cookie});
  }

  // Points the host at the answers `n` and logs in through it: the login
  // address, `ready` with the login's nonce (to set the answers that need
  // it), then the return with a code and the state.
  HttpResult log_in(std::size_t n, const std::function<void(const std::string&)>& ready = {}) {
    point_at(n);
    const StartedLogin login = start_login();
    if (ready) ready(login.nonce());
    return come_back(login, "a-code", login.state());
  }

  std::vector<StubRequest> provider_requests() const { return provider_.requests(); }

  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : provider_.requests()) n += request.path() == path ? 1 : 0;
    return n;
  }

  Json claims(std::size_t n, const std::string& subject, const std::string& nonce) const {
    return {{"iss", issuer(n)}, {"aud", kClientId},     {"sub", subject},
            {"nonce", nonce},   {"iat", now_seconds()}, {"exp", now_seconds() + 300}};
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
    if (endpoint == "/token") {
      const auto redeem = redeemers_.find(n);
      return redeem != redeemers_.end() ? redeem->second(request)
                                        : reply(200, answers.tokens.dump());
    }
    if (endpoint == "/userinfo") return reply(200, answers.userinfo.dump());
    return reply(404, "{}");
  }

  std::mutex mutex_;
  std::vector<Answers> served_;
  std::map<std::size_t, Redeem> redeemers_;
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
    // The answers for the provider whose issuer is the argument's, to the
    // login with the nonce.
    std::function<Answers(std::size_t, const std::string& nonce)> answers;
    bool logs_in;
  };
  const Json carol = {{"sub", "carol"}, {"name", "Carol"}};
  // The refusals come first: they expect carol not to exist yet.
  const std::vector<Case> cases = {
      {"audience of another client",
       [&](std::size_t n, const std::string& nonce) {
         return Answers{published,
                        tokens(signer_.rs256(with(claims(n, "carol", nonce), {{"aud", "other"}}))),
                        carol};
       },
       false},
      {"another issuer",
       [&](std::size_t n, const std::string& nonce) {
         return Answers{
             published,
             tokens(signer_.rs256(with(claims(n, "carol", nonce), {{"iss", "https://elsewhere"}}))),
             carol};
       },
       false},
      {"expired an hour ago",
       [&](std::size_t n, const std::string& nonce) {
         return Answers{published,
                        tokens(signer_.rs256(
                            with(claims(n, "carol", nonce),
                                 {{"iat", now_seconds() - 3900}, {"exp", now_seconds() - 3600}}))),
                        carol};
       },
       false},
      {"signed by a key the provider never published",
       [&](std::size_t n, const std::string& nonce) {
         return Answers{published, tokens(unpublished.rs256(claims(n, "carol", nonce))), carol};
       },
       false},
      {"alg none",
       [&](std::size_t n, const std::string& nonce) {
         return Answers{published,
                        tokens(Signer::signing_input({{"alg", "none"}, {"kid", "published"}},
                                                     claims(n, "carol", nonce)) +
                               "."),
                        carol};
       },
       false},
      {"HS256 keyed with the client secret",
       [&](std::size_t n, const std::string& nonce) {
         return Answers{published,
                        tokens(Signer::hs256(kClientSecret, claims(n, "carol", nonce),
                                             {{"alg", "HS256"}, {"kid", "published"}})),
                        carol};
       },
       false},
      {"tampered signature",
       [&](std::size_t n, const std::string& nonce) {
         return Answers{published, tokens(tampered(signer_.rs256(claims(n, "carol", nonce)))),
                        carol};
       },
       false},
      {"no id_token",
       [&](std::size_t, const std::string&) {
         return Answers{
             published, {{"access_token", "an-access-token"}, {"token_type", "Bearer"}}, carol};
       },
       false},
      {"a key set whose keys are no list",
       [&](std::size_t n, const std::string& nonce) {
         return Answers{
             {{"keys", "nope"}}, tokens(signer_.rs256(claims(n, "carol", nonce))), carol};
       },
       false},
      {"userinfo of another subject",
       [&](std::size_t n, const std::string& nonce) {
         return Answers{published,
                        tokens(signer_.rs256(claims(n, "carol", nonce))),
                        {{"sub", "mallory"}, {"name", "Carol"}}};
       },
       false},
      {"no nonce",
       [&](std::size_t n, const std::string& nonce) {
         Json unbound = claims(n, "carol", nonce);
         unbound.erase("nonce");
         return Answers{published, tokens(signer_.rs256(unbound)), carol};
       },
       false},
      {"the nonce of another login",
       [&](std::size_t n, const std::string&) {
         return Answers{published, tokens(signer_.rs256(claims(n, "carol", "another-nonce"))),
                        carol};
       },
       false},
      {"an issuer with a suffix",
       [&](std::size_t n, const std::string& nonce) {
         return Answers{
             published,
             tokens(signer_.rs256(with(claims(n, "carol", nonce), {{"iss", issuer(n) + "x"}}))),
             carol};
       },
       false},
      {"a critical header extension",
       [&](std::size_t n, const std::string& nonce) {
         return Answers{published,
                        tokens(signer_.rs256(claims(n, "carol", nonce),
                                             {{"crit", {"urn:x:unknown"}}, {"urn:x:unknown", 1}})),
                        carol};
       },
       false},
      {"a provider whose clock is 3 s ahead",
       [&](std::size_t n, const std::string& nonce) {
         return Answers{
             published,
             tokens(signer_.rs256(with(claims(n, "carol", nonce),
                                       {{"nbf", now_seconds() + 3}, {"iat", now_seconds() + 3}}))),
             carol};
       },
       true},
      {"every check passes",
       [&](std::size_t n, const std::string& nonce) {
         return Answers{published, tokens(signer_.rs256(claims(n, "carol", nonce))), carol};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = serve({});
    const auto back = log_in(n, [&](const std::string& nonce) { replace(n, c.answers(n, nonce)); });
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
  // Logs `subject` in with an ID token signed by `signing`, the provider
  // publishing `keys`.
  const auto log_in_as = [&](const Signer& signing, const Json& keys, const std::string& subject) {
    return log_in(n, [&](const std::string& nonce) {
      replace(n, Answers{keys,
                         {{"access_token", "an-access-token"},
                          {"id_token", signing.rs256(claims(n, subject, nonce))}},
                         {{"sub", subject}}});
    });
  };
  const std::string prefix = "/p" + std::to_string(n);

  EXPECT_EQ(log_in_as(signer_, {{"keys", {signer_.jwk()}}}, "dave").status, 200);
  EXPECT_EQ(log_in_as(signer_, {{"keys", {signer_.jwk()}}}, "erin").status, 200);
  EXPECT_EQ(requests_for(prefix + "/jwks"), 1u);
  EXPECT_EQ(requests_for(prefix + "/.well-known/openid-configuration"), 1u);

  const auto after_rotation = log_in_as(rotated, {{"keys", {signer_.jwk(), rotated.jwk()}}}, "fay");
  EXPECT_EQ(after_rotation.status, 200) << after_rotation.body;
  EXPECT_EQ(requests_for(prefix + "/jwks"), 2u);
  EXPECT_EQ(users("fay"), 1);
}

TEST_P(OidcReturn, ACodeRedeemsNothingUnderAnotherLoginsState) {
  const std::size_t n = serve({});
  point_at(n);
  const StartedLogin victim = start_login();
  const StartedLogin finder = start_login();
  for (const StartedLogin* login : {&victim, &finder}) {
    EXPECT_EQ(query_parameter(login->url, "code_challenge_method"), "S256") << login->url;
    EXPECT_EQ(query_parameter(login->url, "code_challenge").size(), 43u) << login->url;
    EXPECT_EQ(login->nonce().size(), 43u) << login->url;
  }
  EXPECT_NE(query_parameter(victim.url, "code_challenge"),
            query_parameter(finder.url, "code_challenge"));

  // The provider gave the code to the victim's login, and redeems it as a
  // provider that knows PKCE does: only with the verifier of its challenge.
  const std::string challenge = query_parameter(victim.url, "code_challenge");
  const std::string nonce = victim.nonce();
  replace(n, Answers{{{"keys", {signer_.jwk()}}}, nullptr, {{"sub", "victor"}}});
  redeem_with(n, [&, n](const StubRequest& request) {
    const std::string verifier = query_parameter("?" + request.body, "code_verifier");
    if (query_parameter("?" + request.body, "code") != "victims-code" ||
        tavlen_velmo::authentication::utils::s256_code_challenge(verifier) != challenge)
      return reply(400, R"({"error": "invalid_grant"})");
    return reply(200, Json{{"access_token", "an-access-token"},
                           {"id_token", signer_.rs256(claims(n, "victor", nonce))}}
                          .dump());
  });

  // Whoever read the victim's return address brings the code back under a
  // login of their own.
  const auto injected = come_back(finder, "victims-code", finder.state());
  EXPECT_EQ(injected.status, 502) << injected.body;
  EXPECT_EQ(users("victor"), 0);
  // The victim's own return logs the victim in.
  const auto own = come_back(victim, "victims-code", victim.state());
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(account_of(body_of(own)), "victor");

  const std::string token_path = "/p" + std::to_string(n) + "/token";
  std::vector<std::string> verifiers;
  for (const auto& request : provider_requests()) {
    if (request.path() == token_path)
      verifiers.push_back(query_parameter("?" + request.body, "code_verifier"));
  }
  ASSERT_EQ(verifiers.size(), 2u);
  EXPECT_EQ(verifiers[0].size(), 43u);
  EXPECT_NE(verifiers[0], verifiers[1]);
  EXPECT_EQ(victim.url.find(verifiers[1]), std::string::npos);
}

VELMO_INSTANTIATE_DIALECTS(OidcReturn);

}  // namespace
}  // namespace velmo::testing
