/*
 * Exercises Grantwell, an OAuth2 client, from its settings through the authorization address, the
 * token grants, userinfo, introspection, revocation and logout. Most tests point the client at a
 * StubServer that records each request and replies with a chosen StubAnswer, then decode the form
 * body and headers it received; run drives each coroutine to its end. LogCapture records are
 * checked for the expected messages and, through expect_no_secrets, for the absence of
 * credentials, codes and tokens. The provider tests at the end run the whole login against a live
 * OpenID Connect provider.
 */
#include "tavlen_velmo/authentication/grantwell.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host/errors.hpp"
#include "host/http/forms.hpp"
#include "host/log.hpp"
#include "tavlen_velmo/authentication/utils.hpp"
#include "tavlen_velmo/http/client.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/stub_server.hpp"

namespace tavlen_velmo::authentication {
namespace {

using velmo::Json;
using velmo::testing::reply;
using velmo::testing::run;
using velmo::testing::StubAnswer;
using velmo::testing::StubRequest;
using velmo::testing::StubServer;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Logger name passed to capture.records to keep only this client's records.
constexpr const char* kLogger = "tavlen_velmo.authentication.grantwell";
constexpr const char* kSecret = "s3cret-of-the-client";

// Gives the pairs in their sent order, so comparing Pairs checks order and duplicate keys as well
// as values.
Pairs decoded(const std::string& text) { return velmo::http::forms::parse_urlencoded(text); }

// The query of an authorization address, with the generated state checked
// and replaced by "<state>".
// The query of `address`, with a generated state written "<state>" and the
// challenge of the verifier kept with it "<challenge>".
Pairs authorize_query(const std::string& address, const std::string& endpoint) {
  // Precondition: the address starts with the endpoint and one "?". The query is parsed from the
  // character after it.
  EXPECT_EQ(address.substr(0, endpoint.size() + 1), endpoint + "?") << address;
  Pairs query = decoded(address.substr(endpoint.size() + 1));
  std::optional<std::string> verifier;
  for (auto& [key, value] : query) {
    // Only a state carrying the generated prefix is masked. Its verifier is fetched first so that
    // the second pass can check the challenge.
    if (key == "state" && value.rfind("oauth2_state_", 0) == 0) {
      verifier = utils::code_verifier_for(value);
      value = "<state>";
    }
  }
  // The separate pass makes the check independent of pair order. A challenge is masked only if it
  // equals the S256 challenge of that state's verifier, so a wrong challenge stays visible in the
  // comparison.
  for (auto& [key, value] : query) {
    if (key == "code_challenge" && verifier && value == utils::s256_code_challenge(*verifier))
      value = "<challenge>";
  }
  return query;
}

// Fails the test when a log record quotes one of `secrets`.
void expect_no_secrets(const velmo::LogCapture& capture,
                       std::initializer_list<std::string> secrets) {
  // Every record is searched for every secret as a substring, so even a partial quote inside a
  // longer message fails.
  for (const auto& record : capture.records()) {
    for (const auto& secret : secrets)
      EXPECT_EQ(record.text.find(secret), std::string::npos) << record.text;
  }
}

TEST(GrantwellSettings, ConstructorKeepsTheSettingsAndCallsReadThemWhenTheyRun) {
  Grantwell client(Json{{"authorize_url", "https://idp/auth"}});
  EXPECT_EQ(client.config, Json({{"authorize_url", "https://idp/auth"}}));
  // Changing config after construction changes the next address, which shows the settings are read
  // when a call runs, not copied at construction.
  client.config["authorize_url"] = "https://elsewhere/auth";
  EXPECT_EQ(client.build_authorize_url(Json::object()).rfind("https://elsewhere/auth?", 0), 0u);
  // Null settings become an empty object. Arrays, strings and numbers are refused with TypeError
  // both by the constructor and by get_instance.
  EXPECT_EQ(Grantwell(nullptr).config, Json::object());
  EXPECT_EQ(client._default_headers.dump(),
            R"({"User-Agent":"Grantwell/1.0","Accept":"application/json"})");
  for (const Json& wrong : {Json::array(), Json("text"), Json(1)}) {
    EXPECT_THROW(Grantwell{wrong}, velmo::TypeError);
    EXPECT_THROW(get_instance(wrong), velmo::TypeError);
  }
  // typeid on the dereferenced result checks the dynamic type of what get_instance returns.
  EXPECT_EQ(typeid(*get_instance(nullptr)), typeid(Grantwell));
}

TEST(GrantwellSettings, ClientAuthNeedsBothCredentialsAndTheBasicMethod) {
  const Json both = {{"client_id", "cid"}, {"client_secret", kSecret}};
  struct Case {
    const char* name;
    Json extra_settings;
    bool pair;
  };
  // The method check is case-sensitive. Only an absent method or exactly "basic" gives a pair;
  // "Basic", "client_secret_post" and a null method give none.
  const Case cases[] = {
      {"method absent", Json::object(), true},
      {"basic", {{"token_auth_method", "basic"}}, true},
      {"Basic", {{"token_auth_method", "Basic"}}, false},
      {"post", {{"token_auth_method", "client_secret_post"}}, false},
      {"null", {{"token_auth_method", nullptr}}, false},
  };
  for (const auto& c : cases) {
    Json settings = both;
    settings.update(c.extra_settings);
    const auto pair = Grantwell(settings)._client_auth();
    EXPECT_EQ(pair.has_value(), c.pair) << c.name;
    if (pair) {
      EXPECT_EQ(*pair, Grantwell::ClientAuth("cid", kSecret));
    }
  }
  // A missing secret or an empty one also gives no pair.
  EXPECT_FALSE(Grantwell(Json{{"client_id", "cid"}})._client_auth());
  EXPECT_FALSE(Grantwell(Json{{"client_id", "cid"}, {"client_secret", ""}})._client_auth());
}

TEST(GrantwellSettings, AuthorizationHeaders) {
  // The scheme defaults to Bearer; the second argument replaces that word.
  EXPECT_EQ(Grantwell()._get_auth_header("tok"), Json({{"Authorization", "Bearer tok"}}));
  EXPECT_EQ(Grantwell()._get_auth_header("tok", "MAC"), Json({{"Authorization", "MAC tok"}}));
  // Basic header built from the user and password, joined by a colon and base64 encoded.
  EXPECT_EQ(Grantwell::basic_auth_header("Aladdin", "open sesame"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(GrantwellAuthorizeUrl, QueryFollowsSettingsAndParameters) {
  const std::string endpoint = "https://idp.example/auth";
  const Json base = {{"authorize_url", endpoint}, {"client_id", "cid"}};
  struct Case {
    const char* name;
    Json extra_settings;
    Json params;
    Pairs query;
  };
  // Rows show that an empty scope falls back to default_scope, while an empty response_type or
  // state is sent as given. Any explicit state, even an empty one, suppresses both the generated
  // state and the challenge pairs. A list scope repeats the key. Extra replaces a key in its first
  // position and appends new keys. A null client_id is written "None".
  const Case cases[] = {
      {"settings alone",
       Json::object(),
       Json::object(),
       {{"response_type", "code"},
        {"client_id", "cid"},
        {"state", "<state>"},
        {"code_challenge", "<challenge>"},
        {"code_challenge_method", "S256"}}},
      {"redirect and scope from the settings",
       {{"redirect_url", "https://app/cb?x=1"}, {"default_scope", "openid email"}},
       Json::object(),
       {{"response_type", "code"},
        {"client_id", "cid"},
        {"redirect_uri", "https://app/cb?x=1"},
        {"scope", "openid email"},
        {"state", "<state>"},
        {"code_challenge", "<challenge>"},
        {"code_challenge_method", "S256"}}},
      {"empty parameters fall back, present ones win",
       {{"default_scope", "openid"}},
       {{"scope", ""}, {"response_type", ""}, {"state", ""}, {"client_id", "other"}},
       {{"response_type", ""}, {"client_id", "other"}, {"scope", "openid"}, {"state", ""}}},
      {"a list scope gives one pair per element",
       Json::object(),
       {{"scope", {"openid", "profile"}}},
       {{"response_type", "code"},
        {"client_id", "cid"},
        {"scope", "openid"},
        {"scope", "profile"},
        {"state", "<state>"},
        {"code_challenge", "<challenge>"},
        {"code_challenge_method", "S256"}}},
      {"extra replaces in place and appends",
       Json::object(),
       {{"extra", {{"prompt", "login"}, {"response_type", "token"}}}},
       {{"response_type", "token"},
        {"client_id", "cid"},
        {"state", "<state>"},
        {"code_challenge", "<challenge>"},
        {"code_challenge_method", "S256"},
        {"prompt", "login"}}},
      {"extra that is a list is ignored",
       Json::object(),
       {{"extra", {"prompt", "login"}}},
       {{"response_type", "code"},
        {"client_id", "cid"},
        {"state", "<state>"},
        {"code_challenge", "<challenge>"},
        {"code_challenge_method", "S256"}}},
      {"no client id anywhere",
       {{"client_id", nullptr}},
       Json::object(),
       {{"response_type", "code"},
        {"client_id", "None"},
        {"state", "<state>"},
        {"code_challenge", "<challenge>"},
        {"code_challenge_method", "S256"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json settings = base;
    settings.update(c.extra_settings);
    Grantwell client(settings);
    // Masking state and challenge lets one expected query serve every generated run.
    EXPECT_EQ(authorize_query(client.build_authorize_url(c.params), endpoint), c.query);
  }
}

TEST(GrantwellAuthorizeUrl, EncodingAndEndpointShape) {
  // Repeated trailing question marks are cut to one. The space in the client id becomes "+", and
  // the redirect address is percent-encoded.
  Grantwell client(Json{{"authorize_url", "https://idp/auth??"},
                        {"client_id", "c d"},
                        {"redirect_url", "https://app/cb"}});
  const std::string address = client.build_authorize_url(Json::object());
  EXPECT_EQ(address.rfind("https://idp/auth?response_type=code&client_id=c+d&redirect_uri="
                          "https%3A%2F%2Fapp%2Fcb&state=oauth2_state_",
                          0),
            0u)
      << address;

  // A query already present in authorize_url is not merged: a second "?" is appended after it.
  const Json with_query = {{"authorize_url", "https://idp/auth?tenant=1"}};
  EXPECT_EQ(Grantwell(with_query)
                .build_authorize_url(Json::object())
                .rfind("https://idp/auth?tenant=1?response_type=code", 0),
            0u);
}

TEST(GrantwellAuthorizeUrl, StateIsNewEachTimeAndUsableOnce) {
  Grantwell client(Json{{"authorize_url", "https://idp/auth"}});
  // Each call builds a new address and reads its state parameter.
  const auto state_of = [&] {
    return velmo::testing::query_parameter(client.build_authorize_url(Json::object()), "state");
  };
  const std::string first = state_of();
  const std::string second = state_of();
  EXPECT_NE(first, second);
  // At least 22 characters must follow the prefix.
  EXPECT_GE(first.size(), std::string("oauth2_state_").size() + 22);
  // A generated state is accepted exactly once. A made-up state with the right prefix is refused,
  // and consuming one state leaves the other usable.
  EXPECT_TRUE(utils::consume_state(first));
  EXPECT_FALSE(utils::consume_state(first));
  EXPECT_FALSE(utils::consume_state("oauth2_state_forged"));
  EXPECT_TRUE(utils::consume_state(second));
}

TEST(GrantwellAuthorizeUrl, RefusesWhatItCannotBuild) {
  // Without authorize_url the call throws InvalidValueError with this exact message. A null params
  // throws TypeError, and a non-text authorize_url throws AttributeError.
  try {
    Grantwell().build_authorize_url(Json::object());
    FAIL();
  } catch (const velmo::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "authorize_url is required");
  }
  EXPECT_THROW(Grantwell().build_authorize_url(nullptr), velmo::TypeError);
  EXPECT_THROW(Grantwell(Json{{"authorize_url", 5}}).build_authorize_url(Json::object()),
               velmo::AttributeError);
}

TEST(GrantwellValidate, ChecksTheAuthorizationAddress) {
  // The stub answers 404, yet validation passes, so any answer counts as reachable. Exactly one
  // request must reach the authorization path.
  StubServer server([](const StubRequest&) { return reply(404, "{}"); });
  Grantwell reachable(Json{{"authorize_url", server.url("/auth")}});
  EXPECT_TRUE(run(reachable.validate_oauth2()));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path(), "/auth");

  // A closed port fails with the fixed prefix, and a missing authorize_url also fails with
  // InvalidValueError.
  Grantwell unreachable(Json{{"authorize_url", velmo::testing::closed_port_url() + "/auth"}});
  try {
    run(unreachable.validate_oauth2());
    FAIL();
  } catch (const velmo::InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("OAuth2 服务器地址验证失败: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(run(Grantwell().validate_oauth2()), velmo::InvalidValueError);
}

// A token endpoint that records what it is sent.
class TokenEndpoint : public ::testing::Test {
 protected:
  // Default reply. Tests assign answer_ before a request to change what server_ sends, because the
  // handler reads the member on each request.
  StubAnswer answer_ = reply(200, R"({"access_token":"at","token_type":"Bearer"})");
  // Declared after answer_ so it is built after the member it captures through this.
  StubServer server_{[this](const StubRequest&) { return answer_; }};
  velmo::LogCapture capture_;

  // Extra is merged over the base. A null value in extra stands in the place of a setting and is
  // treated as absent, as with redirect_url below.
  Json settings(Json extra = Json::object()) {
    Json settings = {{"token_url", server_.url("/token")},
                     {"client_id", "cid"},
                     {"client_secret", kSecret},
                     {"redirect_url", "https://app/cb"}};
    settings.update(extra);
    return settings;
  }

  // Returns an empty StubRequest when nothing arrived, so the caller can keep going after the
  // failed size check.
  StubRequest only_request() {
    const auto requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? StubRequest{} : requests[0];
  }
};

TEST_F(TokenEndpoint, FormsAndClientAuthentication) {
  struct Case {
    const char* name;
    Json extra_settings;
    std::function<Grantwell::Task<Json>(Grantwell&)> grant;
    Pairs form;
    bool basic;
  };
  // Makes a grant that calls fetch_token with fixed params; params is captured by value, so each
  // case owns its copy.
  const auto code = [](Json params) {
    return [params](Grantwell& client) { return client.fetch_token(params); };
  };
  // Rows show the following. Basic is the default. Both "client_secret_post" and "post" move the
  // credentials into the form. Extra values win over client_id, client_secret and grant_type and
  // replace them in place, while absent credentials are appended after. Extra may be a list of
  // pairs. A redirect_url in params overrides the settings. The number 1 is sent as "1". Without a
  // secret, neither the header nor the form carries credentials.
  const Case cases[] = {
      {"code, Basic by default",
       Json::object(),
       code({{"code", "the-code"}}),
       {{"grant_type", "authorization_code"},
        {"code", "the-code"},
        {"redirect_uri", "https://app/cb"}},
       true},
      {"code, credentials in the form",
       {{"token_auth_method", "client_secret_post"}, {"redirect_url", nullptr}},
       code({{"code", "c"}}),
       {{"grant_type", "authorization_code"},
        {"code", "c"},
        {"client_id", "cid"},
        {"client_secret", kSecret}},
       false},
      {"extra keeps its own client id and replaces the grant type",
       {{"token_auth_method", "post"}},
       code({{"code", "c"}, {"extra", {{"client_id", "mine"}, {"grant_type", "x"}, {"a", 1}}}}),
       {{"grant_type", "x"},
        {"code", "c"},
        {"redirect_uri", "https://app/cb"},
        {"client_id", "mine"},
        {"a", "1"},
        {"client_secret", kSecret}},
       false},
      {"extra as a list of pairs",
       Json::object(),
       code({{"code", "c"},
             {"redirect_url", "https://p/cb"},
             {"extra", Json::array({Json::array({"k", "v"})})}}),
       {{"grant_type", "authorization_code"},
        {"code", "c"},
        {"redirect_uri", "https://p/cb"},
        {"k", "v"}},
       true},
      {"extra keeps its own client secret",
       {{"token_auth_method", "client_secret_post"}},
       code({{"code", "c"}, {"extra", {{"client_secret", "other"}}}}),
       {{"grant_type", "authorization_code"},
        {"code", "c"},
        {"redirect_uri", "https://app/cb"},
        {"client_secret", "other"},
        {"client_id", "cid"}},
       false},
      {"only a client id: no identification",
       {{"client_secret", nullptr}},
       code({{"code", "c"}}),
       {{"grant_type", "authorization_code"}, {"code", "c"}, {"redirect_uri", "https://app/cb"}},
       false},
      {"refresh",
       Json::object(),
       [](Grantwell& client) { return client.refresh_token("rt", nullptr); },
       {{"grant_type", "refresh_token"}, {"refresh_token", "rt"}},
       true},
      {"client credentials, empty scope falls back",
       {{"default_scope", "api"}},
       [](Grantwell& client) {
         return client.client_credentials(Json{{"scope", ""}});
       },
       {{"grant_type", "client_credentials"}, {"scope", "api"}},
       true},
      {"client credentials without scope",
       Json::object(),
       [](Grantwell& client) { return client.client_credentials(nullptr); },
       {{"grant_type", "client_credentials"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case keeps exactly one request in its record; token_url is then pointed
    // at it.
    StubServer server([](const StubRequest&) { return reply(200, R"({"access_token":"at"})"); });
    Json config = settings(c.extra_settings);
    config["token_url"] = server.url("/token");
    Grantwell client(config);
    EXPECT_EQ(run(c.grant(client)), Json({{"access_token", "at"}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(decoded(requests[0].body), c.form);
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    // Token requests carry Accept but no User-Agent, unlike userinfo requests, which send the
    // default headers.
    EXPECT_FALSE(requests[0].has_header("user-agent"));
    // When the credentials are not sent as Basic, the authorization header is expected to read
    // empty.
    EXPECT_EQ(requests[0].header("authorization"),
              c.basic ? Grantwell::basic_auth_header("cid", kSecret) : "");
  }
}

// Records the form that a grant hands to _post_token, which then sends it.
class RecordingGrantwell : public Grantwell {
 public:
  using Grantwell::Grantwell;
  // Records the form unchanged and forwards it to the base class, so the test can compare what the
  // grant built with what was sent.
  Task<Json> _post_token(std::string token_url, Json data, Json headers) override {
    handed.push_back(data);
    co_return co_await Grantwell::_post_token(std::move(token_url), std::move(data),
                                              std::move(headers));
  }
  std::vector<Json> handed;
};

TEST_F(TokenEndpoint, GrantsHandOverTheirFormAndTheExchangeAddsTheCredentials) {
  RecordingGrantwell client(settings({{"token_auth_method", "post"}}));
  run(client.fetch_token(Json{{"code", "c"}, {"extra", {{"a", "b"}}}}));
  ASSERT_EQ(client.handed.size(), 1u);
  // The handed form has no client credentials, yet the sent body has them after "a". The
  // credentials are therefore added inside _post_token.
  EXPECT_EQ(client.handed[0].dump(),
            R"({"grant_type":"authorization_code","code":"c","redirect_uri":"https://app/cb",)"
            R"("a":"b"})");
  EXPECT_EQ(decoded(only_request().body), Pairs({{"grant_type", "authorization_code"},
                                                 {"code", "c"},
                                                 {"redirect_uri", "https://app/cb"},
                                                 {"a", "b"},
                                                 {"client_id", "cid"},
                                                 {"client_secret", kSecret}}));
}

// `{"a":` `depth` times around 1.
std::string nested_object(int depth) {
  // For example, depth 2 gives {"a":{"a":1}}.
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "1" + std::string(static_cast<std::size_t>(depth), '}');
}

TEST_F(TokenEndpoint, DeeplyNestedAnswersAreUnreadable) {
  Grantwell client(settings());
  // Exactly kMaxAnswerDepth levels parse and come back as the same tree. One level more, and a far
  // deeper 150000, are both reported as invalid JSON.
  answer_ = reply(200, nested_object(http::kMaxAnswerDepth));
  EXPECT_EQ(run(client.fetch_token(Json{{"code", "c"}})).dump(),
            Json::parse(nested_object(http::kMaxAnswerDepth)).dump());
  for (const int depth : {http::kMaxAnswerDepth + 1, 150'000}) {
    SCOPED_TRACE(depth);
    answer_ = reply(200, nested_object(depth));
    try {
      run(client.fetch_token(Json{{"code", "c"}}));
      ADD_FAILURE() << "read";
    } catch (const velmo::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Token endpoint returned invalid JSON");
    }
  }
}

TEST(GrantwellTimeouts, TokenIntrospectionAndRevocationWaitTheirOwnTime) {
  // The silent stub never replies, so each exchange can end only through its own timeout.
  StubServer silent([](const StubRequest&) { return velmo::testing::silence(); });
  Grantwell client(Json{{"token_url", silent.url("/token")},
                        {"introspect_url", silent.url("/introspect")},
                        {"revoke_url", silent.url("/revoke")}});
  std::map<std::string, std::string> failures;
  // Stores "answered" on success or the error text on failure, keyed by name. The awaitable is
  // taken by value and moved into the await.
  const auto failure_of = [&](std::string name, auto exchange) -> boost::asio::awaitable<void> {
    try {
      co_await std::move(exchange);
      failures[name] = "answered";
    } catch (const velmo::RuntimeError& e) {
      failures[name] = e.what();
    }
  };
  // All three wait at once, so the test takes as long as the longest.
  boost::asio::io_context io;
  boost::asio::co_spawn(io, failure_of("token", client.fetch_token(Json{{"code", "c"}})),
                        boost::asio::detached);
  boost::asio::co_spawn(io, failure_of("introspect", client.introspect_token("t")),
                        boost::asio::detached);
  boost::asio::co_spawn(io, failure_of("revoke", client.revoke_token("t")), boost::asio::detached);
  io.run();
  // The token grant waits 15000 ms; introspection and revocation wait 10000 ms each.
  EXPECT_EQ(failures["token"], "Token request failed: no answer within 15000 ms");
  EXPECT_EQ(failures["introspect"], "Introspect request failed: no answer within 10000 ms");
  EXPECT_EQ(failures["revoke"], "Revoke request failed: no answer within 10000 ms");
}

TEST_F(TokenEndpoint, MissingSettingsAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<Grantwell::Task<Json>(Grantwell&)> grant;
    const char* message;
  };
  // Each grant checks for token_url before doing anything else, and names itself in the message.
  const Case cases[] = {
      {"fetch",
       [](Grantwell& c) {
         return c.fetch_token(Json{{"code", "c"}});
       },
       "token_url is required for fetch_token"},
      {"refresh", [](Grantwell& c) { return c.refresh_token("rt"); },
       "token_url is required for refresh_token"},
      {"client credentials", [](Grantwell& c) { return c.client_credentials(); },
       "token_url is required for client_credentials"},
  };
  for (const auto& c : cases) {
    // A default client has no settings at all.
    Grantwell client;
    try {
      run(c.grant(client));
      ADD_FAILURE() << c.name;
    } catch (const velmo::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  Grantwell client(settings());
  try {
    // An empty code is refused with this message. A null extra and null params throw TypeError.
    // None of these cases reaches server_.
    run(client.fetch_token(Json{{"code", ""}}));
    FAIL();
  } catch (const velmo::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "authorization code 'code' is required");
  }
  EXPECT_THROW(run(client.fetch_token(Json{{"code", "c"}, {"extra", nullptr}})), velmo::TypeError);
  EXPECT_THROW(run(client.fetch_token(nullptr)), velmo::TypeError);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TokenEndpoint, AnswersAndTheirConversions) {
  Grantwell client(settings());
  const Json params = {{"code", "secret-code"}};

  // A 400 throws HttpStatusError and logs nothing under this logger.
  answer_ = reply(400, R"({"error":"invalid_grant"})");
  EXPECT_THROW(run(client.fetch_token(params)), velmo::HttpStatusError);
  EXPECT_TRUE(capture_.records(kLogger).empty());

  answer_ = reply(200, "null");
  // A JSON null answer is passed back as is, while a list answer throws TypeError without logging.
  EXPECT_TRUE(run(client.fetch_token(params)).is_null());

  answer_ = reply(200, "[]");
  EXPECT_THROW(run(client.fetch_token(params)), velmo::TypeError);
  EXPECT_TRUE(capture_.records(kLogger).empty());

  // Text that is not JSON throws RuntimeError and logs exactly one error record with the decode
  // prefix.
  answer_ = reply(200, "ok access_token=secret-token");
  try {
    run(client.fetch_token(params));
    FAIL();
  } catch (const velmo::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Token endpoint returned invalid JSON");
  }
  auto records = capture_.records(kLogger);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::err);
  EXPECT_EQ(records[0].text.rfind("Token response JSON decode failed: ", 0), 0u);

  capture_.clear();
  Json unreachable = settings();
  // A closed port gives RuntimeError and exactly one log record. Afterwards no record from this
  // test may quote the secret, the code or the token text sent in the reply.
  unreachable["token_url"] = velmo::testing::closed_port_url() + "/token";
  Grantwell offline(unreachable);
  try {
    run(offline.fetch_token(params));
    FAIL();
  } catch (const velmo::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Token request failed: ", 0), 0u);
  }
  records = capture_.records(kLogger);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text.rfind("Token request failed: ", 0), 0u);
  expect_no_secrets(capture_, {kSecret, "secret-code", "secret-token"});
}

// A userinfo endpoint that records what it is sent.
class UserinfoEndpoint : public ::testing::Test {
 protected:
  StubAnswer answer_ = reply(200, R"({"username":"alice"})");
  StubServer server_{[this](const StubRequest&) { return answer_; }};
  velmo::LogCapture capture_;

  // Returns by value a client aimed at server_'s /me path, with the extra settings merged in.
  Grantwell client(Json extra = Json::object()) {
    Json settings = {{"userinfo_url", server_.url("/me")}, {"client_id", "cid"}};
    settings.update(extra);
    return Grantwell(settings);
  }
};

TEST_F(UserinfoEndpoint, HeaderAndQueryForms) {
  Grantwell by_header = client();
  // Extra headers replace defaults key by key (Accept, Authorization) and add new ones.
  const Json extra = {
      {"extra_headers", {{"Accept", "text/json"}, {"Authorization", "x"}, {"X-A", "1"}}}};
  EXPECT_EQ(run(by_header.get_userinfo("access-1", extra)), Json({{"username", "alice"}}));
  // The per-call headers leave _default_headers as they were.
  EXPECT_EQ(by_header._default_headers.dump(),
            R"({"User-Agent":"Grantwell/1.0","Accept":"application/json"})");

  // The query method puts access_token and client_id in the address, and an Authorization from
  // extra_headers is then sent as given.
  Grantwell by_query = client({{"userinfo_auth_method", "query"}});
  run(by_query.get_userinfo("access-2", Json{{"extra_headers", {{"Authorization", "kept"}}}}));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/me");
  EXPECT_EQ(requests[0].header("user-agent"), "Grantwell/1.0");
  EXPECT_EQ(requests[0].header("accept"), "text/json");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer access-1");
  EXPECT_EQ(requests[0].header("x-a"), "1");
  EXPECT_EQ(requests[1].target, "/me?access_token=access-2&client_id=cid");
  EXPECT_EQ(requests[1].header("authorization"), "kept");
}

TEST_F(UserinfoEndpoint, RefusalsBeforeTheRequest) {
  try {
    // The missing userinfo_url is reported before the method is looked at, so "bogus" never shows
    // in the message.
    run(Grantwell(Json{{"userinfo_auth_method", "bogus"}}).get_userinfo("t"));
    FAIL();
  } catch (const velmo::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "userinfo_url is required for get_userinfo");
  }
  // A null method is named "None" in the refusal.
  Grantwell null_method = client({{"userinfo_auth_method", nullptr}});
  try {
    run(null_method.get_userinfo("t"));
    FAIL();
  } catch (const velmo::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported userinfo_auth_method: None");
  }
  Grantwell plain = client();
  // A null extra_headers throws TypeError. None of these refusals sends a request or logs a
  // record.
  EXPECT_THROW(run(plain.get_userinfo("t", Json{{"extra_headers", nullptr}})), velmo::TypeError);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(capture_.records(kLogger).empty());
}

TEST_F(UserinfoEndpoint, FailuresAreConvertedAndLogged) {
  struct Case {
    const char* name;
    StubAnswer answer;
    const char* message;
    const char* first_log;
  };
  // Each failure logs twice: first the specific record, then a summary.
  const Case cases[] = {
      {"status", reply(401, R"({"error":"invalid_token"})"),
       "Userinfo request failed: Request failed with status 401", "HTTP error 401 for GET "},
      {"not JSON", reply(200, "ok"), "Userinfo request failed: Invalid JSON response",
       "JSON decode failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    answer_ = c.answer;
    Grantwell userinfo = client();
    try {
      run(userinfo.get_userinfo("secret-token"));
      ADD_FAILURE();
    } catch (const velmo::RuntimeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    const auto records = capture_.records(kLogger);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text.rfind(c.first_log, 0), 0u) << records[0].text;
    // Adding the prefix length to the message pointer skips those characters. For example,
    // "Userinfo request failed: Invalid JSON response" gives "Failed to fetch userinfo: Invalid
    // JSON response".
    EXPECT_EQ(records[1].text, std::string("Failed to fetch userinfo: ") +
                                   (c.message + std::string("Userinfo request failed: ").size()));
  }
  // A list answer throws TypeError. Across every case, the access token never appears in the logs.
  answer_ = reply(200, "[1]");
  Grantwell userinfo = client();
  EXPECT_THROW(run(userinfo.get_userinfo("secret-token")), velmo::TypeError);
  expect_no_secrets(capture_, {"secret-token"});
}

TEST_F(UserinfoEndpoint, NoAnswerWithinTheTimeOut) {
  answer_ = velmo::testing::silence();
  Grantwell silent = client();
  // A short timeout option ends the wait on the silent stub. The error is logged once, with the
  // method and the address.
  Json options = {{"timeout", 0.3}};
  try {
    run(silent._make_request(server_.url("/me"), "GET", options));
    FAIL();
  } catch (const velmo::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Request failed: ", 0), 0u) << e.what();
  }
  const auto records = capture_.records(kLogger);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text.rfind("Request failed: GET " + server_.url("/me") + ", error: ", 0),
            0u);
}

TEST_F(UserinfoEndpoint, OtherRequestOptionsGoToTheHttpClient) {
  Grantwell plain = client();
  // These options pass through: headers are added, params become the query, content becomes the
  // body, and the auth pair becomes a Basic header.
  const Json options = {{"headers", {{"X-A", "1"}}},
                        {"params", {{"q", "v"}}},
                        {"content", "raw"},
                        {"auth", {"user", "pw"}},
                        {"follow_redirects", false}};
  EXPECT_EQ(run(plain._make_request(server_.url("/me"), "POST", options)),
            Json({{"username", "alice"}}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/me?q=v");
  EXPECT_EQ(requests[0].body, "raw");
  EXPECT_EQ(requests[0].header("x-a"), "1");
  EXPECT_EQ(requests[0].header("user-agent"), "Grantwell/1.0");
  EXPECT_EQ(requests[0].header("authorization"), "Basic dXNlcjpwdw==");

  Json unknown = options;
  // An option the client does not know, here "verify", throws TypeError before any request, so the
  // count stays at one.
  unknown["verify"] = false;
  EXPECT_THROW(run(plain._make_request(server_.url("/me"), "POST", unknown)), velmo::TypeError);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(UserinfoEndpoint, SsoLoginAttachesTheTokenAnswer) {
  StubServer token([](const StubRequest&) {
    return reply(200, R"({"access_token":"at-1","refresh_token":"rt-1"})");
  });
  // token_url points at a second stub. The access token it returns is sent to userinfo as Bearer,
  // and the whole token answer is attached under token_data.
  Grantwell sso = client({{"token_url", token.url("/token")}});
  const Json user = run(sso.sso_login(Json{{"code", "c"}}));
  EXPECT_EQ(
      user,
      Json::parse(
          R"({"username":"alice","token_data":{"access_token":"at-1","refresh_token":"rt-1"}})"));
  EXPECT_EQ(server_.requests().at(0).header("authorization"), "Bearer at-1");

  // An empty userinfo answer comes back empty, with no token_data added.
  answer_ = reply(200, "{}");
  EXPECT_EQ(run(sso.sso_login(Json{{"code", "c"}})), Json::object());
}

TEST_F(UserinfoEndpoint, SsoLoginWithoutAccessToken) {
  StubServer token([](const StubRequest&) {
    // A token answer without access_token fails, quoting the error; the bracket reads None here.
    // One log record is written, which must not hold the refresh token, and userinfo is never
    // asked.
    return reply(200, R"({"error":"invalid_grant","refresh_token":"secret-refresh"})");
  });
  Grantwell sso = client({{"token_url", token.url("/token")}});
  try {
    run(sso.sso_login(Json{{"code", "c"}}));
    FAIL();
  } catch (const velmo::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Get access_token failed: invalid_grant[None]");
  }
  const auto records = capture_.records(kLogger);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text.rfind("Token response: ", 0), 0u);
  expect_no_secrets(capture_, {"secret-refresh"});
  EXPECT_TRUE(server_.requests().empty());
}

// Introspection and revocation endpoints that record what they are sent.
class TokenManagement : public ::testing::Test {
 protected:
  StubAnswer answer_ = reply(200, R"({"active":true})");
  StubServer server_{[this](const StubRequest&) { return answer_; }};
  velmo::LogCapture capture_;

  Json settings(Json extra = Json::object()) {
    Json settings = {{"introspect_url", server_.url("/introspect")},
                     {"revoke_url", server_.url("/revoke")},
                     {"client_id", "cid"},
                     {"client_secret", kSecret}};
    settings.update(extra);
    return settings;
  }
};

TEST_F(TokenManagement, IntrospectionForms) {
  Grantwell basic(settings());
  // An empty introspect_url given to the call falls back to the one in the settings.
  EXPECT_EQ(run(basic.introspect_token("tok", Json{{"introspect_url", ""}})),
            Json({{"active", true}}));
  // With "post", the credentials go in the form and no Authorization header is sent.
  Grantwell post(settings({{"token_auth_method", "post"}}));
  run(post.introspect_token("tok"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path(), "/introspect");
  EXPECT_EQ(decoded(requests[0].body), Pairs({{"token", "tok"}}));
  EXPECT_EQ(requests[0].header("authorization"), Grantwell::basic_auth_header("cid", kSecret));
  EXPECT_EQ(decoded(requests[1].body),
            Pairs({{"token", "tok"}, {"client_id", "cid"}, {"client_secret", kSecret}}));
  EXPECT_FALSE(requests[1].has_header("authorization"));
}

TEST_F(TokenManagement, IntrospectionAnswers) {
  Grantwell client(settings());
  answer_ = reply(200, "null");
  // A null answer passes through and a 401 throws HttpStatusError. A list answer and plain text
  // both give the same RuntimeError, and none of them logs.
  EXPECT_TRUE(run(client.introspect_token("t")).is_null());
  answer_ = reply(401, "{}");
  EXPECT_THROW(run(client.introspect_token("t")), velmo::HttpStatusError);
  for (const char* body : {"[]", "ok"}) {
    answer_ = reply(200, body);
    try {
      run(client.introspect_token("t"));
      ADD_FAILURE() << body;
    } catch (const velmo::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Introspect endpoint returned non-json response");
    }
  }
  EXPECT_TRUE(capture_.records(kLogger).empty());
  try {
    run(Grantwell().introspect_token("t"));
    FAIL();
  } catch (const velmo::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "introspect_url is required for introspect_token");
  }
}

TEST_F(TokenManagement, RevocationReportsTheStatus) {
  // Only 200 and 204 count as revoked; each other status, 302 included, gives false. Every status
  // uses a new client.
  for (const int status : {200, 204, 302, 400, 401, 503}) {
    answer_ = reply(status, "");
    Grantwell client(settings());
    EXPECT_EQ(run(client.revoke_token("tok", nullptr, "refresh_token")),
              status == 200 || status == 204)
        << status;
  }
  const auto last = server_.requests().back();
  // The form holds the token, the given hint and an access_token field equal to the token.
  EXPECT_EQ(
      decoded(last.body),
      Pairs({{"token", "tok"}, {"token_type_hint", "refresh_token"}, {"access_token", "tok"}}));
  EXPECT_FALSE(last.has_header("user-agent"));
  EXPECT_TRUE(capture_.records(kLogger).empty());

  Grantwell post(settings({{"token_auth_method", "post"}}));
  // The second argument adds request headers. The hint defaults to access_token, and with "post"
  // the credentials follow in the form.
  run(post.revoke_token("tok", Json{{"X-Trace", "1"}}));
  const auto form_auth = server_.requests().back();
  EXPECT_EQ(form_auth.header("x-trace"), "1");
  EXPECT_EQ(decoded(form_auth.body), Pairs({{"token", "tok"},
                                            {"token_type_hint", "access_token"},
                                            {"access_token", "tok"},
                                            {"client_id", "cid"},
                                            {"client_secret", kSecret}}));
  try {
    run(Grantwell().revoke_token("t"));
    FAIL();
  } catch (const velmo::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "revoke_url is required for revoke_token");
  }
}

TEST_F(TokenManagement, LogoutRevokesWhenItCanAndReturnsTheAddress) {
  struct Case {
    const char* name;
    Json settings;
    Json token;
    bool revokes;
    Json address;
  };
  // Rows: logout_redirect_url is preferred, and an empty one falls back to redirect_url. An empty
  // token skips revocation, as does a missing revoke_url. With neither address set, null is
  // returned.
  const Case cases[] = {
      {"revokes, logout address first",
       settings({{"logout_redirect_url", "https://app/bye"}, {"redirect_url", "https://app/cb"}}),
       "tok", true, "https://app/bye"},
      {"empty logout address falls back",
       settings({{"logout_redirect_url", ""}, {"redirect_url", "https://app/cb"}}), "tok", true,
       "https://app/cb"},
      {"no token, no revocation", settings(), "", false, nullptr},
      {"no revocation address", Json{{"redirect_url", "https://app/cb"}}, "tok", false,
       "https://app/cb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    const auto before = server_.requests().size();
    Grantwell client(c.settings);
    EXPECT_EQ(run(client.logout(c.token)), c.address);
    EXPECT_EQ(server_.requests().size() - before, c.revokes ? 1u : 0u);
    const auto records = capture_.records(kLogger);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::info);
    // Exactly one info record, naming both addresses, with "None" standing for each one that is
    // missing.
    EXPECT_EQ(
        records[0].text,
        "Logout URL: " +
            (c.address.is_null() ? std::string("None") : c.address.get<std::string>()) +
            ", Revoke URL: " +
            (c.settings.contains("revoke_url") ? server_.url("/revoke") : std::string("None")));
  }
}

TEST_F(TokenManagement, LogoutFailsWhenTheRevocationCannotBeSent) {
  // A revocation that cannot be sent makes logout itself throw. It writes the info record first
  // and then a debug record, and neither quotes the token or the secret.
  Grantwell client(settings({{"revoke_url", velmo::testing::closed_port_url() + "/revoke"}}));
  try {
    run(client.logout("secret-token"));
    FAIL();
  } catch (const velmo::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Revoke request failed: ", 0), 0u);
  }
  const auto records = capture_.records(kLogger);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, spdlog::level::info);
  EXPECT_EQ(records[1].level, spdlog::level::debug);
  EXPECT_EQ(records[1].text.rfind("revoke request exception: ", 0), 0u);
  expect_no_secrets(capture_, {"secret-token", kSecret});
}

// The whole login against the npm OpenID Connect provider.
Json provider_settings(const std::string& issuer, const velmo::testing::OidcClientSettings& client,
                       const char* method) {
  // Every endpoint hangs off the issuer address, and the redirect addresses are the ones the test
  // provider accepts.
  return {{"authorize_url", issuer + "/auth"},
          {"token_url", issuer + "/token"},
          {"userinfo_url", issuer + "/me"},
          {"introspect_url", issuer + "/token/introspection"},
          {"revoke_url", issuer + "/token/revocation"},
          {"redirect_url", velmo::testing::kOidcRedirectUri},
          {"logout_redirect_url", velmo::testing::kOidcPostLogoutRedirectUri},
          {"default_scope", "openid profile email"},
          {"client_id", client.client_id},
          {"client_secret", client.client_secret},
          {"token_auth_method", method}};
}

TEST(GrantwellProvider, LoginRefreshIntrospectRevoke) {
  VELMO_REQUIRE_OIDC(issuer);
  struct Case {
    const velmo::testing::OidcClientSettings& client;
    const char* method;
  };
  for (const Case& c : {Case{velmo::testing::kOidcBasicClient, "basic"},
                        Case{velmo::testing::kOidcPostClient, "client_secret_post"}}) {
    SCOPED_TRACE(c.method);
    velmo::LogCapture capture;
    Grantwell client(provider_settings(issuer, c.client, c.method));
    // Logs in as alice through the built address and returns the address the provider redirects
    // back to.
    const std::string back =
        velmo::testing::log_in_at_provider(client.build_authorize_url(Json::object()), "alice");
    // The state from the redirect yields the stored login. Its code_verifier is passed explicitly
    // in extra to the code exchange.
    const auto login = utils::consume_login(velmo::testing::query_parameter(back, "state"));
    ASSERT_TRUE(login && login->code_verifier);
    const std::string code = velmo::testing::query_parameter(back, "code");
    ASSERT_FALSE(code.empty()) << back;

    const Json user = run(client.sso_login(
        Json{{"code", code}, {"extra", {{"code_verifier", *login->code_verifier}}}}));
    EXPECT_EQ(user.at("sub"), "alice");
    EXPECT_EQ(user.at("username"), "alice");
    EXPECT_EQ(user.at("email"), "alice@example.test");
    const Json& tokens = user.at("token_data");
    const std::string access = tokens.at("access_token");
    const std::string refresh = tokens.at("refresh_token");

    // Refresh must give a new access token, which introspects as active.
    const Json refreshed = run(client.refresh_token(refresh));
    ASSERT_TRUE(refreshed.contains("access_token"));
    EXPECT_NE(refreshed.at("access_token"), access);
    const std::string new_access = refreshed.at("access_token");
    EXPECT_EQ(run(client.introspect_token(new_access)).at("active"), true);
    // Logout returns the post-logout address, and the token then introspects as inactive, so
    // logout revoked it.
    EXPECT_EQ(run(client.logout(new_access)), velmo::testing::kOidcPostLogoutRedirectUri);
    EXPECT_EQ(run(client.introspect_token(new_access)).at("active"), false);

    const Json own = run(client.client_credentials());
    EXPECT_TRUE(own.contains("access_token"));
    // No secret, code, token or verifier from the whole flow may appear in any captured record.
    expect_no_secrets(capture, {c.client.client_secret, code, access, refresh, new_access,
                                *login->code_verifier});
  }
}

TEST(GrantwellProvider, RefusedCodeIsAStatusError) {
  VELMO_REQUIRE_OIDC(issuer);
  Grantwell client(provider_settings(issuer, velmo::testing::kOidcBasicClient, "basic"));
  // The provider refuses a made-up code with a status error, which sso_login passes on as
  // HttpStatusError.
  EXPECT_THROW(run(client.sso_login(Json{{"code", "not-a-code"}})), velmo::HttpStatusError);
}

}  // namespace
}  // namespace tavlen_velmo::authentication
