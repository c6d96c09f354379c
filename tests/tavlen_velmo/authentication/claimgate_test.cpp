/*
 * Tests the Claimgate OIDC client against a stub provider served from a local server. The areas
 * covered are reading settings with defaults, fetching the discovery document, building the
 * authorization and end-session addresses, exchanging a code for tokens, fetching userinfo, and
 * checking an ID token's key, signature, audience, issuer and times. StubProvider publishes a
 * discovery document whose endpoints all point back at itself, and it records every request so
 * tests can count fetches. Its answers carry no-store unless a test adds its own Cache-Control, so
 * only the "Kept" tests make the process keep the discovery document and key set. Those tests then
 * count /jwks fetches as unknown key ids arrive, one at a time or at once through check_at_once,
 * which spreads coroutines over several io_contexts and threads. The last test runs a full login
 * against a real OIDC provider given by VELMO_REQUIRE_OIDC.
 */
#include "tavlen_velmo/authentication/claimgate.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/errors.hpp"
#include "host/http/forms.hpp"
#include "tavlen_velmo/authentication/utils.hpp"
#include "tavlen_velmo/codec/base64.hpp"
#include "tavlen_velmo/http/client.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/support/token_signer.hpp"

namespace tavlen_velmo::authentication {
namespace {

using velmo::Json;
using velmo::testing::reply;
using velmo::testing::run;
using velmo::testing::Signer;
using velmo::testing::StubAnswer;
using velmo::testing::StubRequest;
using velmo::testing::StubServer;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The issuer the discovery document names. A token's iss must equal it exactly unless the
// issuer_url setting overrides it; a suffix or an added path is refused.
constexpr const char* kIssuer = "https://idp.example";

// Parses a form body into ordered pairs, so tests compare both the fields sent to /token and their
// order.
Pairs decoded(const std::string& text) { return velmo::http::forms::parse_urlencoded(text); }

// A provider of the tests' own: the discovery document at /meta, with every
// endpoint on this server, and chosen answers per path.
class StubProvider {
 public:
  // The document is filled in the body rather than in a member initializer because server_ is
  // declared after document_. By the time the body runs, every member, server_ included, is
  // constructed and has its port.
  StubProvider() {
    document_ = {{"issuer", kIssuer},
                 {"authorization_endpoint", server_.url("/authorize")},
                 {"token_endpoint", server_.url("/token")},
                 {"userinfo_endpoint", server_.url("/userinfo")},
                 {"jwks_uri", server_.url("/jwks")},
                 {"end_session_endpoint", server_.url("/logout")}};
  }

  // A mutable reference. A test edits it before making a client, and /meta serves its dump at
  // request time unless an answer for /meta was set.
  Json& document() { return document_; }
  // Replaces any earlier answer for the same path. A later test edit of a local StubAnswer reaches
  // the server only when it is given here again.
  void answer(const std::string& path, StubAnswer answer) { answers_[path] = std::move(answer); }
  std::string url(const std::string& path) const { return server_.url(path); }
  // Filters the server's recorded requests by path alone, so a query string does not split the
  // count. Tests use it to count fetches of /meta, /jwks and /token.
  std::vector<StubRequest> requests(const std::string& path) const {
    std::vector<StubRequest> matching;
    for (const auto& request : server_.requests())
      if (request.path() == path) matching.push_back(request);
    return matching;
  }
  // Each call builds a new Claimgate whose settings start from metadata_url, with `extra` merged
  // over them. Because update overwrites keys, `extra` can also replace metadata_url. A fresh
  // client has no metadata of its own, so only what the process keeps carries from one client to
  // the next.
  Claimgate client(Json extra = Json::object()) const {
    Json settings = {{"metadata_url", server_.url("/meta")}};
    settings.update(extra);
    return Claimgate(settings);
  }

 private:
  // Nothing is kept between clients unless a test says so: the documents
  // that the process keeps are keyed by address, and a later test's server
  // may get this one's port.
  StubAnswer respond(const StubRequest& request) {
    // Paths with no answer set and no built-in meaning get a 404.
    StubAnswer answer = reply(404, R"({"error":"not_found"})");
    // A set answer wins even for /meta, which is how tests serve a failing, unreadable or
    // cacheable discovery document.
    if (const auto given = answers_.find(request.path()); given != answers_.end()) {
      answer = given->second;
    } else if (request.path() == "/meta") {
      // Dumped on each request, so edits made through document() before a client discovers are
      // what that client sees.
      answer = reply(200, document_.dump());
    }
    // Only an answer that already names Cache-Control is left as it is. Tests that want documents
    // kept add "public, max-age=300" themselves.
    const bool says =
        std::any_of(answer.headers.begin(), answer.headers.end(),
                    [](const auto& header) { return header.first == "Cache-Control"; });
    if (!says) answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
  }

  Json document_;
  std::map<std::string, StubAnswer> answers_;
  // Declared last, so the handler's captured `this` refers to document_ and answers_, which are
  // already built. Among these three members, it is destroyed first.
  StubServer server_{[this](const StubRequest& request) { return respond(request); }};
};

// The subject of the claims of `id_token` as the client checks it.
boost::asio::awaitable<std::string> subject_of(const StubProvider& provider, std::string id_token) {
  // A fresh client per token, so each check relies on the process's kept documents rather than on
  // a client shared with the others.
  Claimgate client = provider.client({{"client_id", "cid"}});
  // A refused or failed check throws, and the exception reaches the co_spawn completion handler as
  // its exception_ptr.
  const Json claims = co_await client.validate_id_token(std::move(id_token));
  co_return claims.at("sub").get<std::string>();
}

// Checks `tokens` at once and gives, for each, its subject or how its check
// failed. The checks are spread over `threads` io_contexts, each run by a
// thread of its own; on each, every check starts before any answer of the
// provider is taken in, so that all but the first meet its key-set fetch in
// flight.
std::vector<std::string> check_at_once(const StubProvider& provider,
                                       const std::vector<std::string>& tokens, int threads) {
  // Sized up front so that each completion writes only its own index. Handlers running on
  // different threads never touch the same element, and the vector is never resized while they
  // run.
  std::vector<std::string> outcomes(tokens.size());
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  for (int i = 0; i < threads; ++i) contexts.push_back(std::make_unique<boost::asio::io_context>());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Tokens go round-robin over the contexts. With 12 tokens and 4 threads, context 0 gets tokens
    // 0, 4 and 8, context 1 gets 1, 5 and 9, and so on. co_spawn only queues the coroutine, so
    // nothing runs until the contexts are run below.
    boost::asio::co_spawn(*contexts[i % contexts.size()], subject_of(provider, tokens[i]),
                          [&outcomes, i](std::exception_ptr failure, std::string subject) {
                            // No exception means the check accepted the token, and the subject is
                            // its outcome.
                            if (!failure) {
                              outcomes[i] = subject;
                              return;
                            }
                            // Rethrowing sorts the failure by type. An HttpStatusError, such as a
                            // failed key-set fetch, is tried first and gives "status error: ...";
                            // any other std::exception gives "refused: ...".
                            try {
                              std::rethrow_exception(failure);
                            } catch (const velmo::HttpStatusError& e) {
                              outcomes[i] = std::string("status error: ") + e.what();
                            } catch (const std::exception& e) {
                              outcomes[i] = std::string("refused: ") + e.what();
                            }
                          });
  }
  // Threads start only after every coroutine is queued. Each context->run() returns once its
  // context has no work left, so after the joins every outcome has been set.
  std::vector<std::thread> running;
  for (auto& context : contexts) running.emplace_back([&context] { context->run(); });
  for (auto& thread : running) thread.join();
  return outcomes;
}

TEST(ClaimgateSettings, ReadOnceWithDefaults) {
  // A null and an empty object both give an empty config and the same defaults. Only scope and
  // redirect_uri have non-null defaults.
  for (const Json& empty : {Json(nullptr), Json::object()}) {
    const Claimgate client(empty);
    EXPECT_EQ(client.config, Json::object());
    EXPECT_EQ(client.scope, "openid profile email");
    EXPECT_EQ(client.redirect_uri, "");
    EXPECT_TRUE(client.metadata_url.is_null() && client.client_id.is_null() &&
                client.client_secret.is_null() && client.realm.is_null() &&
                client.metadata.is_null() && client.issuer_url.is_null());
  }
  // Keys present with null keep the null instead of taking the default, so defaults apply only to
  // absent keys.
  const Claimgate client(Json{{"scope", nullptr}, {"redirect_uri", nullptr}, {"realm", "r"}});
  EXPECT_TRUE(client.scope.is_null());
  EXPECT_TRUE(client.redirect_uri.is_null());
  EXPECT_EQ(client.realm, "r");
  // An array or a string as settings is a TypeError, both from the constructor and from
  // get_oidc_instance.
  for (const Json& wrong : {Json::array(), Json("text")}) {
    EXPECT_THROW(Claimgate{wrong}, velmo::TypeError);
    EXPECT_THROW(get_oidc_instance(wrong), velmo::TypeError);
  }
}

TEST(ClaimgateDiscovery, ReadOncePerClientAndAgainAfterAFailure) {
  StubProvider provider;
  // A 500 from /meta fails the first address with HttpStatusError. Metadata stays null, so the
  // next call on the same client fetches again.
  provider.answer("/meta", reply(500, R"({"error":"down"})"));
  Claimgate client = provider.client();
  EXPECT_THROW(run(client.get_authorization_url(Json::object())), velmo::HttpStatusError);
  EXPECT_TRUE(client.metadata.is_null());

  // The count of 2 is the failed fetch plus one successful fetch. logout on the same client then
  // used the stored metadata without fetching.
  provider.answer("/meta", reply(200, provider.document().dump()));
  run(client.get_authorization_url(Json::object()));
  run(client.logout("id-token"));
  EXPECT_EQ(provider.requests("/meta").size(), 2u);
  EXPECT_EQ(client.metadata, provider.document());

  // A body that is not JSON is an InvalidValueError, not an HTTP error.
  provider.answer("/meta", reply(200, "not json"));
  Claimgate unreadable = provider.client();
  EXPECT_THROW(run(unreadable.discover_config()), velmo::InvalidValueError);
  // A client with no metadata_url fails as a transport error.
  EXPECT_THROW(run(Claimgate().discover_config()), velmo::HttpTransportError);
}

// `{"a":` `depth` times around 1.
std::string nested_object(int depth) {
  // For example, a depth of 2 gives {"a":{"a":1}}.
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "1" + std::string(static_cast<std::size_t>(depth), '}');
}

TEST(ClaimgateDiscovery, DeeplyNestedDocumentsAreUnreadable) {
  StubProvider provider;
  // Exactly at kMaxAnswerDepth, the document is read and equals an ordinary parse of the same
  // text.
  provider.answer("/meta", reply(200, nested_object(http::kMaxAnswerDepth)));
  Claimgate at_the_limit = provider.client();
  EXPECT_EQ(run(at_the_limit.discover_config()).dump(),
            Json::parse(nested_object(http::kMaxAnswerDepth)).dump());
  // One level past the limit, and a depth far beyond it, are both refused as unreadable, and
  // nothing is stored as metadata.
  for (const int depth : {http::kMaxAnswerDepth + 1, 150'000}) {
    SCOPED_TRACE(depth);
    provider.answer("/meta", reply(200, nested_object(depth)));
    Claimgate deep = provider.client();
    EXPECT_THROW(run(deep.discover_config()), velmo::InvalidValueError);
    EXPECT_TRUE(deep.metadata.is_null());
  }
}

TEST(ClaimgateAddresses, AuthorizationQuery) {
  StubProvider provider;
  // Defaults show in the address. An absent client_id renders as None, the empty redirect_uri
  // stays empty, and the spaces in the scope become '+'.
  Claimgate defaults = provider.client();
  const std::string address =
      run(defaults.get_authorization_url(Json{{"state", "mine"}, {"code_verifier", "v"}}));
  const std::string prefix = provider.url("/authorize") +
                             "?client_id=None&response_type=code&scope=openid+profile+email"
                             "&redirect_uri=&state=oidc_state_";
  // rfind with position 0 is a starts-with test.
  EXPECT_EQ(address.rfind(prefix, 0), 0u) << address;
  // The verifier and the nonce are kept with the state; the address carries
  // the verifier's challenge and the nonce, never the verifier.
  const std::string state = velmo::testing::query_parameter(address, "state");
  const std::string challenge = velmo::testing::query_parameter(address, "code_challenge");
  const std::string nonce = velmo::testing::query_parameter(address, "nonce");
  EXPECT_NE(address.find("&state=" + state + "&code_challenge=" + challenge +
                         "&code_challenge_method=S256&nonce=" + nonce),
            std::string::npos)
      << address;
  // The nonce is 43 characters long.
  EXPECT_EQ(nonce.size(), 43u);
  // consume_login returns what was stored under the state: the code verifier and the nonce that go
  // with this address.
  const auto login = utils::consume_login(state);
  ASSERT_TRUE(login && login->code_verifier && login->nonce);
  // The address's challenge must be the S256 challenge of the stored verifier. The next two lines
  // check that neither the stored verifier nor the caller's "v" appears in the address.
  EXPECT_EQ(challenge, defaults._generate_code_challenge(*login->code_verifier));
  EXPECT_EQ(*login->nonce, nonce);
  EXPECT_EQ(address.find(*login->code_verifier), std::string::npos);
  EXPECT_EQ(address.find("=v&"), std::string::npos);

  provider.document()["authorization_endpoint"] = provider.url("/authorize?tenant=1");
  // scope set to null renders as None, and the redirect URI is percent-encoded in the query.
  Claimgate configured = provider.client(
      {{"client_id", "cid"}, {"scope", nullptr}, {"redirect_uri", "https://app/cb"}});
  EXPECT_EQ(run(configured.get_authorization_url(Json::object()))
                .rfind(provider.url("/authorize?tenant=1") +
                           "?client_id=cid&response_type=code&scope=None&redirect_uri=https%3A%2F%"
                           "2Fapp%2Fcb&state=oidc_state_",
                       0),
            0u);
  // Null parameters are a TypeError, not an empty object.
  EXPECT_THROW(run(configured.get_authorization_url(nullptr)), velmo::TypeError);

  // A document with no authorization endpoint makes the address a LookupError.
  provider.document().erase("authorization_endpoint");
  Claimgate without = provider.client();
  EXPECT_THROW(run(without.get_authorization_url(Json::object())), velmo::LookupError);
}

TEST(ClaimgateAddresses, EndSession) {
  StubProvider provider;
  Claimgate client = provider.client();
  // The id token goes in id_token_hint. With no redirect_uri, post_logout_redirect_uri is sent
  // empty.
  EXPECT_EQ(run(client.logout("id.token")),
            provider.url("/logout") + "?id_token_hint=id.token&post_logout_redirect_uri=");
  Claimgate with_redirect = provider.client({{"redirect_uri", "https://app/"}});
  EXPECT_EQ(
      run(with_redirect.logout("t")),
      provider.url("/logout") + "?id_token_hint=t&post_logout_redirect_uri=https%3A%2F%2Fapp%2F");

  // An empty, null or false token gives null instead of an address. The document is still fetched
  // first, since metadata ends up set.
  for (const Json& falsy : {Json(""), Json(nullptr), Json(false)}) {
    Claimgate fresh = provider.client();
    EXPECT_TRUE(run(fresh.logout(falsy)).is_null());
    EXPECT_FALSE(fresh.metadata.is_null());
  }
  // An empty end-session endpoint also gives null.
  provider.document()["end_session_endpoint"] = "";
  Claimgate no_end_session = provider.client();
  EXPECT_TRUE(run(no_end_session.logout("t")).is_null());
}

TEST(ClaimgateAddresses, ValidateChecksTheMetadataAddress) {
  StubProvider provider;
  Claimgate reachable = provider.client();
  // validate_oidc only checks that the metadata address answers; it does not store the document on
  // the client.
  EXPECT_TRUE(run(reachable.validate_oidc()));
  EXPECT_TRUE(reachable.metadata.is_null());
  // Both a missing metadata_url and a closed port give an InvalidValueError whose message starts
  // with the fixed prefix checked below.
  for (const Json& settings :
       {Json::object(), Json{{"metadata_url", velmo::testing::closed_port_url() + "/meta"}}}) {
    Claimgate client(settings);
    try {
      run(client.validate_oidc());
      ADD_FAILURE();
    } catch (const velmo::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("OIDC 服务器地址验证失败: ", 0), 0u) << e.what();
    }
  }
}

TEST(ClaimgateTokens, FormAndAnswers) {
  StubProvider provider;
  // The same /token answer serves both calls below, so only the form bodies differ.
  provider.answer("/token", reply(200, R"({"access_token":"at","id_token":"x.y.z"})"));
  Claimgate client = provider.client({{"client_id", "cid"}, {"client_secret", "sec"}});
  EXPECT_EQ(run(client.get_tokens(Json::object())).at("access_token"), "at");
  run(client.get_tokens(Json{{"code", "c"}, {"code_verifier", ""}}));
  const auto sent = provider.requests("/token");
  ASSERT_EQ(sent.size(), 2u);
  // Credentials travel in the form, in this order. An absent code is sent as an empty value, and
  // with no code_verifier given, none is sent.
  EXPECT_EQ(decoded(sent[0].body), Pairs({{"client_id", "cid"},
                                          {"client_secret", "sec"},
                                          {"code", ""},
                                          {"grant_type", "authorization_code"},
                                          {"redirect_uri", ""}}));
  // A code_verifier given, even an empty one, is sent as the last field.
  EXPECT_EQ(decoded(sent[1].body).back(), Pairs::value_type("code_verifier", ""));
  // No Authorization header, so the client secret goes only in the form body.
  EXPECT_FALSE(sent[0].has_header("authorization"));

  struct Case {
    StubAnswer answer;
    std::function<void(Claimgate&)> check;
  };
  // The answers run on the same client, each replacing the /token answer. An error status is an
  // HttpStatusError, JSON that is not an object is a TypeError, and text that is not JSON is an
  // InvalidValueError. A JSON null is returned as null.
  const Case cases[] = {
      {reply(400, R"({"error":"invalid_grant"})"),
       [](Claimgate& c) {
         EXPECT_THROW(run(c.get_tokens(Json::object())), velmo::HttpStatusError);
       }},
      {reply(200, "[]"),
       [](Claimgate& c) { EXPECT_THROW(run(c.get_tokens(Json::object())), velmo::TypeError); }},
      {reply(200, "\"text\""),
       [](Claimgate& c) { EXPECT_THROW(run(c.get_tokens(Json::object())), velmo::TypeError); }},
      {reply(200, "ok"),
       [](Claimgate& c) {
         EXPECT_THROW(run(c.get_tokens(Json::object())), velmo::InvalidValueError);
       }},
      {reply(200, "null"),
       [](Claimgate& c) { EXPECT_TRUE(run(c.get_tokens(Json::object())).is_null()); }},
  };
  for (const auto& c : cases) {
    provider.answer("/token", c.answer);
    c.check(client);
  }
  // Null parameters are a TypeError.
  EXPECT_THROW(run(client.get_tokens(nullptr)), velmo::TypeError);
}

TEST(ClaimgateTokens, UserinfoSendsTheBearerTokenOnly) {
  StubProvider provider;
  provider.answer("/userinfo", reply(200, R"({"sub":"alice"})"));
  Claimgate client = provider.client();
  // An empty access token is still sent. The check below accepts the Bearer header with or without
  // its trailing space.
  EXPECT_EQ(run(client.get_userinfo("")), Json({{"sub", "alice"}}));
  const auto sent = provider.requests("/userinfo");
  ASSERT_EQ(sent.size(), 1u);
  // The target has no query, so the token travels only in the header.
  EXPECT_EQ(sent[0].target, "/userinfo");
  EXPECT_TRUE(sent[0].header("authorization") == "Bearer " ||
              sent[0].header("authorization") == "Bearer")
      << sent[0].header("authorization");

  // Without a userinfo endpoint, get_userinfo is a LookupError, while get_tokens still works and
  // returns the provider's {} as it is.
  provider.document().erase("userinfo_endpoint");
  provider.answer("/token", reply(200, "{}"));
  Claimgate partial = provider.client();
  EXPECT_THROW(run(partial.get_userinfo("t")), velmo::LookupError);
  EXPECT_EQ(run(partial.get_tokens(Json::object())), Json::object());
}

TEST(ClaimgateTokens, AnAccessTokenThatWouldAddAHeaderIsNotSent) {
  StubProvider provider;
  provider.answer("/userinfo", reply(200, R"({"sub":"alice"})"));
  Claimgate client = provider.client();
  // A token containing CR LF is refused before anything is sent, as the empty request log shows.
  EXPECT_THROW(run(client.get_userinfo("tok\r\nX-Injected: yes")), velmo::HttpTransportError);
  EXPECT_TRUE(provider.requests("/userinfo").empty());
  // Spaces without a line break pass, and the token is sent.
  EXPECT_EQ(run(client.get_userinfo("tok X-Injected: yes")), Json({{"sub", "alice"}}));
}

TEST(ClaimgatePkce, ChallengeIsTheS256OfTheVerifier) {
  const Claimgate client;
  // A fixed verifier and challenge pair pins the exact output.
  EXPECT_EQ(client._generate_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The challenge is 43 unpadded base64url characters for any verifier, including an empty one and
  // one of 128 characters. A 32-byte digest is 256 bits, and 256 / 6 rounds up to 43 characters.
  for (const std::string& verifier : {std::string(), std::string("a"), std::string(128, 'x')}) {
    const std::string challenge = client._generate_code_challenge(verifier);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(challenge.find_first_of("=+/"), std::string::npos);
  }
}

std::int64_t now() { return velmo::testing::now_seconds(); }

TEST(ClaimgateIdToken, ChecksKeySignatureAudienceIssuerAndTimes) {
  const Signer signer("rsa-1");
  // Shares the kid of `signer` but has a different key, so the key lookup succeeds and the
  // signature check is what fails.
  const Signer stranger("rsa-1");
  const Signer rs512_key("rsa-512");
  Json rs512_jwk = rs512_key.jwk();
  // The key is published marked for RS512, so an RS256 token naming it is refused.
  rs512_jwk["alg"] = "RS512";
  const std::string shared = "a-shared-secret-of-32-bytes-long!";
  StubProvider provider;
  provider.answer(
      "/jwks",
      reply(200,
            Json{{"keys",
                  {signer.jwk(),
                   rs512_jwk,
                   {{"kty", "oct"}, {"kid", "hmac-1"}, {"k", codec::base64url_encode(shared)}}}}}
                .dump()));
  const Json good = {
      {"iss", kIssuer}, {"aud", "cid"}, {"sub", "alice"}, {"iat", now()}, {"exp", now() + 300}};
  // `with` overlays claims onto `good`, and `without` removes one claim, so each case differs from
  // the accepted token in one respect.
  const auto with = [&](Json changes) {
    Json claims = good;
    claims.update(changes);
    return claims;
  };
  const auto without = [&](const char* key) {
    Json claims = good;
    claims.erase(key);
    return claims;
  };
  const Json hmac_header = {{"alg", "HS256"}, {"kid", "hmac-1"}};

  struct Case {
    const char* name;
    std::string token;
    const char* reason;  // empty: accepted
  };
  const Case cases[] = {
      {"RS256 with the RSA key", signer.rs256(good), ""},
      {"audience in a list", signer.rs256(with({{"aud", {"other", "cid"}}})), ""},
      {"HS256 with the symmetric key", Signer::hs256(shared, good, hmac_header), ""},
      {"typ JOSE", signer.rs256(good, {{"typ", "JOSE"}}), ""},
      {"typ at+jwt", signer.rs256(good, {{"typ", "at+jwt"}}), ""},
      {"wrong audience", signer.rs256(with({{"aud", "other"}})), "Audience doesn't match"},
      {"audience list without ours", signer.rs256(with({{"aud", {"other", "another"}}})),
       "Audience doesn't match"},
      {"no audience", signer.rs256(without("aud")), "Token is missing the \"aud\" claim"},
      {"wrong issuer", signer.rs256(with({{"iss", "https://evil"}})), "Invalid issuer"},
      {"no issuer", signer.rs256(without("iss")), "Token is missing the \"iss\" claim"},
      // The times allow kClockAllowance (60 s) for the provider's clock; the
      // cases keep 10 s from its edge, so a slow run decides none of them.
      {"expired an hour ago", signer.rs256(with({{"exp", now() - 3600}})), "Signature has expired"},
      {"expired just beyond the allowance", signer.rs256(with({{"exp", now() - 70}})),
       "Signature has expired"},
      {"expired within the allowance", signer.rs256(with({{"exp", now() - 50}})), ""},
      {"valid from just beyond the allowance", signer.rs256(with({{"nbf", now() + 70}})),
       "The token is not yet valid (nbf)"},
      {"valid from within the allowance", signer.rs256(with({{"nbf", now() + 50}})), ""},
      {"issued just beyond the allowance ahead", signer.rs256(with({{"iat", now() + 70}})),
       "The token is not yet valid (iat)"},
      {"issued within the allowance ahead", signer.rs256(with({{"iat", now() + 50}})), ""},
      {"a clock 3 s ahead", signer.rs256(with({{"nbf", now() + 3}, {"iat", now() + 3}})), ""},
      {"key made for another algorithm", rs512_key.rs256(good),
       "The key of the key set does not serve RS256"},
      {"signed by another key", stranger.rs256(good), "Signature verification failed"},
      {"alg none", Signer::signing_input({{"alg", "none"}, {"kid", "rsa-1"}}, good) + ".",
       "The specified alg value is not allowed"},
      {"HS256 keyed with the RSA public key",
       Signer::hs256(signer.public_pem(), good, {{"alg", "HS256"}, {"kid", "rsa-1"}}),
       "The key of the key set does not serve HS256"},
      {"RS256 naming the symmetric key", signer.rs256(good, {{"kid", "hmac-1"}}),
       "The key of the key set does not serve RS256"},
      {"unknown kid", signer.rs256(good, {{"kid", "nope"}}),
       "Unable to find a signing key that matches: \"nope\""},
      {"a critical extension",
       signer.rs256(good, {{"crit", {"urn:x:unknown"}}, {"urn:x:unknown", 1}}),
       "Unsupported critical header parameter"},
      {"an empty critical list", signer.rs256(good, {{"crit", Json::array()}}),
       "Unsupported critical header parameter"},
      {"an issuer with a suffix", signer.rs256(with({{"iss", std::string(kIssuer) + ".evil"}})),
       "Invalid issuer"},
      {"an issuer with a path", signer.rs256(with({{"iss", std::string(kIssuer) + "/tenant"}})),
       "Invalid issuer"},
      {"not a token", "abc", "Not enough segments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh client, so no case's outcome depends on an earlier one.
    Claimgate client = provider.client({{"client_id", "cid"}});
    // An empty reason means the token must be accepted. An InvalidValueError there is reported as
    // a failure instead of escaping.
    if (*c.reason == '\0') {
      try {
        EXPECT_EQ(run(client.validate_id_token(c.token)).at("sub"), "alice");
      } catch (const velmo::InvalidValueError& e) {
        ADD_FAILURE() << e.what();
      }
      continue;
    }
    try {
      run(client.validate_id_token(c.token));
      ADD_FAILURE() << "accepted";
    } catch (const velmo::InvalidValueError& e) {
      // A refusal's message is the fixed prefix followed by exactly the listed reason.
      EXPECT_EQ(std::string(e.what()), std::string("ID令牌验证失败: ") + c.reason);
    }
  }
}

// The PKCS#1 v1.5 encoding of the SHA-256 of `input` for a modulus of
// `size` bytes: what an RSA key with the exponent 1 takes for a signature.
std::string padding_as_signature(const std::string& input, std::size_t size) {
  // The fixed prefix bytes go into the block exactly as they stand.
  static constexpr unsigned char kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                  0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                  0x01, 0x05, 0x00, 0x04, 0x20};
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  const std::string info(reinterpret_cast<const char*>(kSha256Info), sizeof kSha256Info);
  const std::string hash(reinterpret_cast<const char*>(digest), sizeof digest);
  // The 3 covers the leading 0x00 0x01 and the 0x00 separator. For example, a 256-byte modulus
  // gives 256 − 3 − 19 − 32 = 202 bytes of 0xff.
  const std::size_t fill = size - 3 - info.size() - hash.size();
  return std::string("\x00\x01", 2) + std::string(fill, '\xff') + std::string(1, '\0') + info +
         hash;
}

TEST(ClaimgateIdToken, RsaKeysWithAnExponentBelowThreeOrEvenAreRefused) {
  const Signer signer("e65537");
  // A separate key with exponent 3, which must still be accepted.
  const Signer small("e3", 3);
  const Json claims = {
      {"iss", kIssuer}, {"aud", "cid"}, {"sub", "alice"}, {"iat", now()}, {"exp", now() + 300}};
  // Keeps the modulus of the given key and replaces its kid and its big-endian exponent bytes.
  const auto with_exponent = [&](Json jwk, const char* kid, std::string exponent) {
    jwk["kid"] = kid;
    jwk["e"] = codec::base64url_encode(exponent);
    return jwk;
  };
  // The same modulus as `signer`, with other exponents.
  StubProvider provider;
  provider.answer(
      "/jwks",
      reply(200, Json{{"keys",
                       {signer.jwk(), small.jwk(), with_exponent(signer.jwk(), "e1", "\x01"),
                        with_exponent(signer.jwk(), "e2", "\x02"),
                        with_exponent(signer.jwk(), "e0", std::string(1, '\0')),
                        with_exponent(signer.jwk(), "e65536", std::string("\x01\x00\x00", 3))}}}
                     .dump()));
  // The block must be exactly as long as the modulus, so the length is taken from the decoded "n".
  const std::size_t modulus_bytes =
      codec::base64url_decode(signer.jwk().at("n").get<std::string>()).size();
  // A token whose "signature" is the padding block itself, which a key with exponent 1 would
  // accept as valid.
  const auto forged = [&](const char* kid) {
    const std::string input = Signer::signing_input({{"alg", "RS256"}, {"kid", kid}}, claims);
    return input + "." + codec::base64url_encode(padding_as_signature(input, modulus_bytes));
  };
  struct Case {
    const char* name;
    std::string token;
    const char* reason;  // empty: accepted
  };
  const Case cases[] = {
      {"exponent 65537", signer.rs256(claims), ""},
      {"exponent 3", small.rs256(claims), ""},
      {"exponent 1, the padding for a signature", forged("e1"), "Invalid RSA key exponent"},
      {"exponent 2", forged("e2"), "Invalid RSA key exponent"},
      {"exponent 0", forged("e0"), "Invalid RSA key exponent"},
      {"exponent 65536", forged("e65536"), "Invalid RSA key exponent"},
  };
  // Accepted tokens must have an empty reason; refused ones must carry exactly the listed message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Claimgate client = provider.client({{"client_id", "cid"}});
    try {
      const Json verified = run(client.validate_id_token(c.token));
      EXPECT_EQ(*c.reason, '\0') << "accepted";
      EXPECT_EQ(verified.at("sub"), "alice");
    } catch (const velmo::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("ID令牌验证失败: ") + c.reason);
    }
  }
}

TEST(ClaimgateIdToken, IssuerComesFromTheSettingElseTheDocument) {
  const Signer signer("k");
  StubProvider provider;
  provider.answer("/jwks", reply(200, Json{{"keys", {signer.jwk()}}}.dump()));
  const std::string token = signer.rs256({{"iss", "https://configured"}, {"aud", "cid"}});
  Claimgate configured =
      provider.client({{"client_id", "cid"}, {"issuer_url", "https://configured"}});
  // A configured issuer_url replaces the document's issuer in the check.
  EXPECT_EQ(run(configured.validate_id_token(token)).at("iss"), "https://configured");
  Claimgate from_document = provider.client({{"client_id", "cid"}});
  // The same token fails against the document's issuer, so the configured value is not merely
  // added to the document's.
  EXPECT_THROW(run(from_document.validate_id_token(token)), velmo::InvalidValueError);
  // A settings form saves an issuer left blank as the empty text: not set.
  const std::string from_provider = signer.rs256({{"iss", kIssuer}, {"aud", "cid"}});
  // An empty issuer_url and a null one both fall back to the document's issuer.
  for (const Json& blank : {Json(""), Json(nullptr)}) {
    Claimgate unset = provider.client({{"client_id", "cid"}, {"issuer_url", blank}});
    EXPECT_EQ(run(unset.validate_id_token(from_provider)).at("iss"), kIssuer);
  }

  // A document with no issuer is an AttributeError.
  provider.document().erase("issuer");
  Claimgate no_issuer = provider.client({{"client_id", "cid"}});
  EXPECT_THROW(run(no_issuer.validate_id_token(token)), velmo::AttributeError);
  // With both the issuer and jwks_uri gone, the missing key-set address is what fails, as a
  // LookupError.
  provider.document().erase("jwks_uri");
  Claimgate no_keys = provider.client({{"client_id", "cid"}});
  EXPECT_THROW(run(no_keys.validate_id_token(token)), velmo::LookupError);
}

TEST(ClaimgateKept, DocumentsServeLaterClientsAndAnUnknownKeyFetchesTheKeySetAgain) {
  const Signer first("first");
  const Signer rotated("rotated");
  // max-age 300 makes the process keep both documents for the rest of the test.
  const std::pair<std::string, std::string> keep = {"Cache-Control", "public, max-age=300"};
  StubProvider provider;
  StubAnswer document = reply(200, provider.document().dump());
  document.headers.push_back(keep);
  provider.answer("/meta", document);
  StubAnswer keys = reply(200, Json{{"keys", {first.jwk()}}}.dump());
  keys.headers.push_back(keep);
  provider.answer("/jwks", keys);
  const Json claims = {{"iss", kIssuer}, {"aud", "cid"}, {"sub", "alice"}};

  // Two fresh clients share one fetch of each document.
  for (int login = 0; login < 2; ++login) {
    Claimgate client = provider.client({{"client_id", "cid"}});
    EXPECT_EQ(run(client.validate_id_token(first.rs256(claims))).at("sub"), "alice");
  }
  EXPECT_EQ(provider.requests("/meta").size(), 1u);
  EXPECT_EQ(provider.requests("/jwks").size(), 1u);

  // `keys` was stored as a copy, so the new body reaches the server only when it is set again
  // below.
  keys.body = Json{{"keys", {first.jwk(), rotated.jwk()}}}.dump();
  provider.answer("/jwks", keys);
  Claimgate client = provider.client({{"client_id", "cid"}});
  // A kid not in the kept set fetches the key set once more and finds the rotated key, while the
  // kept discovery document is reused.
  EXPECT_EQ(run(client.validate_id_token(rotated.rs256(claims))).at("sub"), "alice");
  EXPECT_EQ(provider.requests("/jwks").size(), 2u);
  EXPECT_EQ(provider.requests("/meta").size(), 1u);
}

TEST(ClaimgateKept, ABurstOfUnknownKeysFetchesTheKeySetAgainOnce) {
  const Signer published("published");
  const std::pair<std::string, std::string> keep = {"Cache-Control", "public, max-age=300"};
  StubProvider provider;
  StubAnswer keys = reply(200, Json{{"keys", {published.jwk()}}}.dump());
  keys.headers.push_back(keep);
  provider.answer("/jwks", keys);
  const Json claims = {{"iss", kIssuer}, {"aud", "cid"}, {"sub", "alice"}};

  Claimgate first = provider.client({{"client_id", "cid"}});
  EXPECT_EQ(run(first.validate_id_token(published.rs256(claims))).at("sub"), "alice");
  // Forty unknown kids checked one after another cause one refetch between them, not forty.
  for (int i = 0; i < 40; ++i) {
    Claimgate client = provider.client({{"client_id", "cid"}});
    const std::string token = published.rs256(claims, {{"kid", "unknown-" + std::to_string(i)}});
    EXPECT_THROW(run(client.validate_id_token(token)), velmo::InvalidValueError);
  }
  EXPECT_EQ(provider.requests("/jwks").size(), 2u);
  // The published key still serves without a fetch.
  Claimgate later = provider.client({{"client_id", "cid"}});
  // After the burst, the published key still serves from the kept set.
  EXPECT_EQ(run(later.validate_id_token(published.rs256(claims))).at("sub"), "alice");
  EXPECT_EQ(provider.requests("/jwks").size(), 2u);
}

// A provider whose documents are kept, and whose key set the client has kept
// with the key of `published`.
void keep_key_set(StubProvider& provider, const Signer& published) {
  // Leaves both documents cacheable. A first check then fetches them once, so the process holds a
  // key set containing only `published`.
  const std::pair<std::string, std::string> keep = {"Cache-Control", "public, max-age=300"};
  StubAnswer document = reply(200, provider.document().dump());
  document.headers.push_back(keep);
  provider.answer("/meta", document);
  StubAnswer keys = reply(200, Json{{"keys", {published.jwk()}}}.dump());
  keys.headers.push_back(keep);
  provider.answer("/jwks", keys);
  Claimgate client = provider.client({{"client_id", "cid"}});
  const Json claims = {{"iss", kIssuer}, {"aud", "cid"}, {"sub", "kept"}};
  ASSERT_EQ(run(client.validate_id_token(published.rs256(claims))).at("sub"), "kept");
  // An ASSERT here ends only this helper; the calling test goes on and fails on its own checks.
  ASSERT_EQ(provider.requests("/jwks").size(), 1u);
}

TEST(ClaimgateKept, ChecksThatMeetAKeySetFetchInFlightWaitForTheKeysItBrings) {
  // The same scenario runs on one thread and on four, each time with a new provider and new keys.
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const Signer first("first");
    const Signer rotated("rotated");
    StubProvider provider;
    keep_key_set(provider, first);
    StubAnswer keys = reply(200, Json{{"keys", {rotated.jwk(), first.jwk()}}}.dump());
    keys.headers.emplace_back("Cache-Control", "public, max-age=300");
    provider.answer("/jwks", keys);

    std::vector<std::string> tokens;
    std::vector<std::string> subjects;
    for (int i = 0; i < 12; ++i) {
      subjects.push_back("user-" + std::to_string(i));
      // Indices 2, 5, 8 and 11 use the already-kept key, and the other eight use the rotated key,
      // which only the refetch brings.
      const Signer& signer = i % 3 == 2 ? first : rotated;
      tokens.push_back(signer.rs256({{"iss", kIssuer}, {"aud", "cid"}, {"sub", subjects.back()}}));
    }
    EXPECT_EQ(check_at_once(provider, tokens, threads), subjects);
    // One fetch to prime the set, plus a single refetch shared by every check that met it in
    // flight.
    EXPECT_EQ(provider.requests("/jwks").size(), 2u);
    EXPECT_EQ(provider.requests("/meta").size(), 1u);
  }
}

TEST(ClaimgateKept, ABurstOfUnknownKeysAtOnceFetchesTheKeySetAgainOnce) {
  const Signer published("published");
  StubProvider provider;
  keep_key_set(provider, published);
  std::vector<std::string> tokens;
  for (int i = 0; i < 40; ++i) {
    tokens.push_back(published.rs256({{"iss", kIssuer}, {"aud", "cid"}, {"sub", "alice"}},
                                     {{"kid", "unknown-" + std::to_string(i)}}));
  }
  // Forty unknown kids checked at once over four threads are all refused for the missing key, and
  // they cause a single refetch between them.
  for (const std::string& outcome : check_at_once(provider, tokens, 4)) {
    EXPECT_EQ(outcome.rfind("refused: ID令牌验证失败: Unable to find a signing key", 0), 0u)
        << outcome;
  }
  EXPECT_EQ(provider.requests("/jwks").size(), 2u);
}

TEST(ClaimgateKept, AFailedKeySetFetchFailsTheChecksThatWaitedForIt) {
  const Signer first("first");
  const Signer rotated("rotated");
  StubProvider provider;
  keep_key_set(provider, first);
  // The refetch now answers 503.
  provider.answer("/jwks", reply(503, R"({"error":"unavailable"})"));
  const Json claims = {{"iss", kIssuer}, {"aud", "cid"}, {"sub", "alice"}};
  const std::vector<std::string> tokens(6, rotated.rs256(claims));
  // On one thread, all six checks wait on one fetch, and each gets the fetch's 503 as its own
  // failure.
  for (const std::string& outcome : check_at_once(provider, tokens, 1)) {
    EXPECT_EQ(outcome, "status error: HTTP status 503");
  }
  EXPECT_EQ(provider.requests("/jwks").size(), 2u);

  // The failed fetch counts: until the interval is over, the unknown key is
  // refused without another, and the kept key still serves.
  Claimgate again = provider.client({{"client_id", "cid"}});
  EXPECT_THROW(run(again.validate_id_token(rotated.rs256(claims))), velmo::InvalidValueError);
  Claimgate kept = provider.client({{"client_id", "cid"}});
  EXPECT_EQ(run(kept.validate_id_token(first.rs256(claims))).at("sub"), "alice");
  EXPECT_EQ(provider.requests("/jwks").size(), 2u);
}

// Only the discovery document is kept at first, so six concurrent checks meet the first key-set
// fetch and share it.
TEST(ClaimgateKept, ChecksThatMeetTheFirstFetchOfAKeySetShareIt) {
  const Signer published("published");
  StubProvider provider;
  StubAnswer keys = reply(200, Json{{"keys", {published.jwk()}}}.dump());
  keys.headers.emplace_back("Cache-Control", "public, max-age=300");
  provider.answer("/jwks", keys);
  StubAnswer document = reply(200, provider.document().dump());
  document.headers.emplace_back("Cache-Control", "public, max-age=300");
  provider.answer("/meta", document);
  Claimgate discovering = provider.client();
  run(discovering.discover_config());

  std::vector<std::string> tokens;
  std::vector<std::string> subjects;
  for (int i = 0; i < 6; ++i) {
    subjects.push_back("user-" + std::to_string(i));
    tokens.push_back(published.rs256({{"iss", kIssuer}, {"aud", "cid"}, {"sub", subjects.back()}}));
  }
  EXPECT_EQ(check_at_once(provider, tokens, 1), subjects);
  EXPECT_EQ(provider.requests("/jwks").size(), 1u);
}

TEST(ClaimgateProvider, LoginWithTheNpmProvider) {
  // Runs only with the issuer that VELMO_REQUIRE_OIDC provides.
  VELMO_REQUIRE_OIDC(issuer);
  const auto& registered = velmo::testing::kOidcPostClient;
  auto client =
      get_oidc_instance(Json{{"metadata_url", velmo::testing::oidc_discovery_url(issuer)},
                             {"client_id", registered.client_id},
                             {"client_secret", registered.client_secret},
                             {"redirect_uri", velmo::testing::kOidcPostLogoutRedirectUri}});
  // Checks that the provider's metadata address answers before the login starts.
  EXPECT_TRUE(run(client->validate_oidc()));

  // The login comes back to the callback address; the end-session one is
  // registered as the post-logout address.
  client->redirect_uri = velmo::testing::kOidcRedirectUri;
  const std::string back =
      velmo::testing::log_in_at_provider(run(client->get_authorization_url(Json::object())), "bob");
  // The state in the address the provider sends back finds the verifier and nonce stored when the
  // authorization address was made.
  const auto login = utils::consume_login(velmo::testing::query_parameter(back, "state"));
  ASSERT_TRUE(login && login->code_verifier && login->nonce);
  const Json tokens =
      run(client->get_tokens(Json{{"code", velmo::testing::query_parameter(back, "code")},
                                  {"code_verifier", *login->code_verifier}}));
  const Json user = run(client->get_userinfo(tokens.at("access_token").get<std::string>()));
  EXPECT_EQ(user.at("sub"), "bob");
  EXPECT_EQ(user.at("email"), "bob@example.test");

  const Json claims = run(client->validate_id_token(tokens.at("id_token").get<std::string>()));
  EXPECT_EQ(claims.at("sub"), "bob");
  // The provider echoes the nonce that was sent, and the client returns it among the claims.
  EXPECT_EQ(claims.at("nonce"), *login->nonce);
  EXPECT_EQ(claims.at("aud"), registered.client_id);

  client->redirect_uri = velmo::testing::kOidcPostLogoutRedirectUri;
  const Json end_session = run(client->logout(tokens.at("id_token")));
  ASSERT_TRUE(end_session.is_string());
  http::Request confirm;
  confirm.url = end_session.get<std::string>();
  // Follows the end-session address and expects the provider's confirmation page containing a
  // form.
  const http::Response page = http::send(confirm);
  EXPECT_EQ(page.status, 200) << page.body.substr(0, 300);
  EXPECT_NE(page.body.find("<form"), std::string::npos);
}

}  // namespace
}  // namespace tavlen_velmo::authentication
