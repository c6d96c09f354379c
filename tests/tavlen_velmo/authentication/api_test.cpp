// The authentication API over HTTP against a real velmo-host on PostgreSQL:
// the administrator's settings, the public login routes, the state check, and
// whole logins through LDAP (slapd) and CAS and OAuth 2.0 (the tests' own
// servers).
#include "tavlen_velmo/authentication/api.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ldap_stub.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/tavlen_velmo/authentication/sso_host.hpp"

namespace velmo::testing {
namespace {

// Origin ids as the routes use them, as in /config/<id> and /login/<id>; other ids appear below as
// bare numbers.
constexpr int kCas = 1;
constexpr int kLdap = 3;
constexpr int kOauth2 = 4;

// Form encoding of a query value.
std::string encoded(const std::string& text) {
  // Keeps letters, digits and "_.-~" and writes each other byte as %XX in uppercase hex, so "a b/"
  // becomes "a%20b%2F"; a space is %20, never "+". The 4-byte buffer holds "%", two digits and the
  // terminator.
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The value of the query parameter `name` of `url` (values here need no decoding).
std::string query_value(const std::string& url, const std::string& name) {
  // Scans the pairs after the first "?" and stops at "#" or the end, returning the first value
  // whose pair starts with "name=". For "u?a=1&state=s#f" and "state" it gives "s"; it gives empty
  // when the name is absent.
  const auto query = url.find('?');
  if (query == std::string::npos) return {};
  const std::string key = name + "=";
  for (std::size_t at = query + 1; at < url.size();) {
    // npos is the largest size_t, so the minimum picks whichever delimiter comes first and is npos
    // only when neither follows.
    const std::size_t end = std::min(url.find('&', at), url.find('#', at));
    const std::string pair = url.substr(at, end == std::string::npos ? end : end - at);
    if (pair.rfind(key, 0) == 0) return pair.substr(key.size());
    if (end == std::string::npos || url[end] == '#') break;
    at = end + 1;
  }
  return {};
}

// Tests run once per parameter that VELMO_INSTANTIATE_DIALECTS supplies. configure's third
// argument false leaves the provider disabled, as the "enable" read back below shows.
class AuthenticationApi : public SsoHostTest {};

// A read shows the mask instead of bind_pwd; saving the masked config keeps the stored password,
// and only a new value replaces it.
TEST_P(AuthenticationApi, SecretsAreAnsweredMaskedAndKeptWhenTheMaskComesBack) {
  configure(kLdap, {{"server_address", "ldap://127.0.0.1:1"}, {"bind_pwd", "s3cret"}}, false);
  auto read = as_admin("GET", "/config/3");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(body_of(read).at("config").at("bind_pwd"),
            std::string(tavlen_velmo::authentication::api::kSecretMask));
  EXPECT_EQ(body_of(read).at("enable"), false);
  EXPECT_EQ(read.body.find("s3cret"), std::string::npos);

  Json config = body_of(read).at("config");
  config["ou"] = "ou=people";
  configure(kLdap, config);
  // The LIKE patterns look for the original password in the stored JSON text next to the newly
  // added "ou".
  EXPECT_EQ(count("SELECT COUNT(*) FROM sys_authentication WHERE id = 3 AND config LIKE "
                  "'%\"bind_pwd\":\"s3cret\"%' AND config LIKE '%ou=people%'"),
            1);
  config["bind_pwd"] = "changed";
  configure(kLdap, config);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sys_authentication WHERE config LIKE '%changed%'"), 1);

  // A provider never configured still answers 200, disabled, with a null config.
  const auto unset = as_admin("GET", "/config/1");
  ASSERT_EQ(unset.status, 200);
  EXPECT_EQ(body_of(unset),
            (Json{{"origin", 1}, {"name", "cas"}, {"enable", false}, {"config", nullptr}}));
}

// Secrets that are a number or an object are masked too, and a masked number comes back as the
// stored number, which the unquoted LIKE pattern checks.
TEST_P(AuthenticationApi, SecretsThatAreNoTextAreMaskedToo) {
  configure(kOauth2, {{"client_secret", 271828}, {"client_id", "velmo"}}, false);
  configure(kLdap, {{"bind_pwd", {{"hidden", "in-an-object"}}}, {"bind_dn", "cn=admin"}}, false);
  for (const char* path : {"/config/4", "/config/3"}) {
    const auto read = as_admin("GET", path);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.body.find("271828"), std::string::npos) << read.body;
    EXPECT_EQ(read.body.find("in-an-object"), std::string::npos) << read.body;
  }
  const auto oauth2 = as_admin("GET", "/config/4");
  EXPECT_EQ(body_of(oauth2).at("config").at("client_secret"),
            std::string(tavlen_velmo::authentication::api::kSecretMask));

  // The mask sent back keeps the stored value.
  configure(kOauth2, body_of(oauth2).at("config"), false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sys_authentication WHERE id = 4 AND config LIKE "
                  "'%\"client_secret\":271828%'"),
            1);
}

TEST_P(AuthenticationApi, SettingsAreForAdministratorsOnly) {
  add_host_user("walter", "walter-pw");
  // A password login through the form route gives a bearer token for an ordinary user.
  const auto login = http_request("POST", host_->url("/api/v1/login/access-token"),
                                  "username=walter&password=walter-pw",
                                  {"Content-Type: application/x-www-form-urlencoded"});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string bearer =
      "Authorization: Bearer " + body_of(login).at("access_token").get<std::string>();

  // A non-administrator gets 403 on every settings route, no token gets 401, an unknown origin
  // 404, and a config that is not an object 422.
  EXPECT_EQ(call("GET", "/config/3", nullptr, {bearer}).status, 403);
  EXPECT_EQ(call("PUT", "/config/3", Json{{"config", Json::object()}}, {bearer}).status, 403);
  EXPECT_EQ(call("POST", "/config/3/check", nullptr, {bearer}).status, 403);
  EXPECT_EQ(call("GET", "/config/3").status, 401);
  EXPECT_EQ(as_admin("GET", "/config/9").status, 404);
  EXPECT_EQ(as_admin("PUT", "/config/3", Json{{"config", "text"}}).status, 422);
}

TEST_P(AuthenticationApi, CheckReportsBadSettingsAsA400) {
  // A CAS config without casCallbackDomain fails its check with 400. An unreachable LDAP server is
  // not a settings error: it answers 200 with valid false. Origin 5 is reported valid even with an
  // empty config.
  configure(kCas, {{"idpUri", "http://127.0.0.1:1/cas"}});
  const auto cas = as_admin("POST", "/config/1/check");
  EXPECT_EQ(cas.status, 400) << cas.body;  // no callback address
  const auto saml = as_admin("POST", "/config/5/check", Json{{"config", Json::object()}});
  EXPECT_EQ(body_of(saml), (Json{{"origin", 5}, {"valid", true}}));
  const auto ldap = as_admin("POST", "/config/3/check",
                             Json{{"config", {{"server_address", closed_port_url()}}}});
  ASSERT_EQ(ldap.status, 200) << ldap.body;
  EXPECT_EQ(body_of(ldap).at("valid"), false);
}

TEST_P(AuthenticationApi, LoginAddressesArePublicAndNeedAnEnabledProvider) {
  // These calls carry no administrator token. Not configured and disabled are both 400, and origin
  // 0 is 404.
  EXPECT_EQ(call("GET", "/login/3").status, 400);  // not configured
  configure(kLdap, {{"server_address", "ldap://127.0.0.1:1"}}, false);
  const auto disabled = call("GET", "/login/3", nullptr, {"Accept-Language: en"});
  EXPECT_EQ(disabled.status, 400);
  // detail_of returns the detail as JSON text, hence the quotes inside the expected string.
  EXPECT_EQ(detail_of(disabled), "\"The identity provider ldap is disabled\"");
  configure(kLdap, {{"server_address", "ldap://127.0.0.1:1"}});
  const auto enabled = call("GET", "/login/3");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  // An enabled LDAP login has an empty address, since its login is a form post to /ldap/login.
  EXPECT_EQ(body_of(enabled), (Json{{"origin", 3}, {"url", ""}}));
  EXPECT_EQ(call("GET", "/login/0").status, 404);
}

TEST_P(AuthenticationApi, LdapLoginsCreateOneUserAndOneLinkAndLogOutWithoutAnAddress) {
  // `ldap` supplies the directory address, bind credentials, base DNs and user password used
  // below.
  VELMO_REQUIRE_LDAP(ldap);
  configure(kLdap, {{"server_address", ldap.url},
                    {"bind_dn", ldap.bind_dn},
                    {"bind_pwd", ldap.bind_pwd},
                    {"ou", ldap.base_dns},
                    {"user_filter", "uid"},
                    {"mapping", R"({"account": "uid", "name": "cn", "email": "mail[1]"})"}});
  const Json credentials = {{"username", "alice"}, {"password", ldap.user_pwd}};

  const auto first = call("POST", "/ldap/login", credentials);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(account_of(body_of(first)), "alice");
  EXPECT_EQ(users("alice"), 1);
  EXPECT_EQ(links(kLdap, "alice"), 1);
  // This overload also matches the name and email that the mapping took from the directory entry.
  EXPECT_EQ(users("alice", "Alice Liddell", "alice.liddell@velmo.test"), 1);

  // A second login reuses the user and link made by the first.
  const auto second = call("POST", "/ldap/login", credentials);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(users("alice"), 1);
  EXPECT_EQ(links(kLdap, "alice"), 1);

  const auto wrong = call("POST", "/ldap/login", {{"username", "alice"}, {"password", "nope"}},
                          {"Accept-Language: en"});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(detail_of(wrong), "\"Incorrect account or password\"");
  EXPECT_EQ(call("POST", "/ldap/login", {{"username", "nobody"}, {"password", "x"}}).status, 400);
  // A wrong password and an unknown account are both 400, while a request without a password fails
  // validation with 422.
  EXPECT_EQ(call("POST", "/ldap/login", {{"username", "alice"}}).status, 422);

  // An LDAP logout has no address to send the browser to, so url is null, as for origin 0; an
  // unconfigured origin is 400.
  const auto out = call("POST", "/logout", {{"origin", kLdap}, {"data", ""}});
  EXPECT_EQ(body_of(out), (Json{{"origin", 3}, {"url", nullptr}}));
  EXPECT_EQ(body_of(call("POST", "/logout", {{"origin", 0}})).at("url"), nullptr);
  EXPECT_EQ(call("POST", "/logout", {{"origin", 2}}).status, 400);  // not configured
}

TEST_P(AuthenticationApi, LdapAccountOfAnExistingHostUserIsRefused) {
  VELMO_REQUIRE_LDAP(ldap);
  // bob exists on the host with no password before any LDAP login.
  add_host_user("bob", std::nullopt);
  // The default mapping reads "username", which directory entries lack.
  configure(kLdap, {{"server_address", ldap.url},
                    {"bind_dn", ldap.bind_dn},
                    {"bind_pwd", ldap.bind_pwd},
                    {"ou", ldap.base_dns}});
  const auto unmapped =
      call("POST", "/ldap/login", {{"username", "bob"}, {"password", ldap.user_pwd}},
           {"Accept-Language: en"});
  EXPECT_EQ(unmapped.status, 400);
  EXPECT_NE(detail_of(unmapped).find("no account under the configured mapping"), std::string::npos)
      << unmapped.body;

  configure(kLdap, {{"server_address", ldap.url},
                    {"bind_dn", ldap.bind_dn},
                    {"bind_pwd", ldap.bind_pwd},
                    {"ou", ldap.base_dns},
                    {"mapping", R"({"account": "uid"})"}});
  // With uid mapped, the login reaches bob's account and is refused, leaving the existing user
  // unlinked.
  const auto login = call("POST", "/ldap/login", {{"username", "bob"}, {"password", ldap.user_pwd}},
                          {"Accept-Language: en"});
  EXPECT_EQ(login.status, 400) << login.body;
  EXPECT_EQ(detail_of(login), "\"The account bob already exists\"");
  EXPECT_EQ(users("bob"), 1);
  EXPECT_EQ(links(kLdap, "bob"), 0);
}

TEST_P(AuthenticationApi, SimultaneousFirstLoginsLeaveOneUserAndOneLink) {
  VELMO_REQUIRE_LDAP(ldap);
  configure(kLdap, {{"server_address", ldap.url},
                    {"bind_dn", ldap.bind_dn},
                    {"bind_pwd", ldap.bind_pwd},
                    {"ou", ldap.base_dns},
                    {"mapping", R"({"account": "uid"})"}});
  const Json credentials = {{"username", "carol"}, {"password", ldap.user_pwd}};
  // Four concurrent first logins for one account may each succeed or be refused, but together they
  // must leave exactly one user and one link.
  std::vector<std::future<HttpResult>> logins;
  for (int i = 0; i < 4; ++i) {
    logins.push_back(
        std::async(std::launch::async, [&] { return call("POST", "/ldap/login", credentials); }));
  }
  int succeeded = 0;
  for (auto& login : logins) {
    const HttpResult result = login.get();
    EXPECT_TRUE(result.status == 200 || result.status == 400) << result.status << result.body;
    succeeded += result.status == 200;
  }
  EXPECT_GE(succeeded, 1);
  EXPECT_EQ(users("carol"), 1);
  EXPECT_EQ(links(kLdap, "carol"), 1);
}

// A directory that takes connections and never answers holds only the
// directory calls: the administrator still logs in by password, the settings
// check still answers, and logins beyond the directory's cap are told at once
// that it is busy.
TEST_P(AuthenticationApi, AHungDirectoryStarvesNeitherPasswordLoginsNorTheCheck) {
  // A directory stub that accepts connections and never answers.
  LdapStub silent(LdapStub::Mode::kSilent);
  configure(kLdap, {{"server_address", silent.url()},
                    {"bind_dn", "cn=reader"},
                    {"bind_pwd", "pw"},
                    {"ou", "ou=people,dc=stub,dc=test"}});
  constexpr int kHangingLogins = 12;
  std::vector<std::future<HttpResult>> logins;
  for (int i = 0; i < kHangingLogins; ++i) {
    logins.push_back(std::async(std::launch::async, [&] {
      return call("POST", "/ldap/login", {{"username", "alice"}, {"password", "pw"}});
    }));
  }
  while (silent.connections() < 8) std::this_thread::yield();

  // At least eight logins now hold directory connections; the administrator's password login must
  // still get through.
  const auto admin =
      http_request("POST", host_->url("/api/v1/login/access-token"),
                   std::string("username=admin&password=") + HostProcess::kAdminPassword,
                   {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(admin.status, 200) << admin.body;
  const auto check = as_admin("POST", "/config/3/check",
                              Json{{"config", {{"server_address", closed_port_url()}}}});
  EXPECT_EQ(check.status, 200) << check.body;

  // Each hanging login ends as 503 (busy) or 502; with at most eight of the twelve reaching the
  // directory, at least four must be told 503.
  int busy = 0;
  for (auto& login : logins) {
    const HttpResult result = login.get();
    EXPECT_TRUE(result.status == 503 || result.status == 502) << result.status << result.body;
    busy += result.status == 503;
  }
  EXPECT_GE(busy, kHangingLogins - 8);
}

// A CAS server of the tests' own: the ticket "ST-<name>" stands for <name>.
StubAnswer cas_server(const StubRequest& request) {
  if (request.path() != "/cas/serviceValidate") return reply(404, "");
  // The query is given a dummy address and "?" so query_value can parse it.
  const std::string ticket = query_value("http://x/?" + request.query(), "ticket");
  if (ticket.rfind("ST-", 0) != 0) {
    return reply(200,
                 "<cas:serviceResponse xmlns:cas='http://www.yale.edu/tp/cas'>"
                 "<cas:authenticationFailure code='INVALID_TICKET'>no</cas:authenticationFailure>"
                 "</cas:serviceResponse>",
                 "text/xml");
  }
  return reply(200,
               "<cas:serviceResponse xmlns:cas='http://www.yale.edu/tp/cas'>"
               "<cas:authenticationSuccess><cas:user>" +
                   ticket.substr(3) + "</cas:user><cas:attributes><cas:mail>" + ticket.substr(3) +
                   "@cas.test</cas:mail></cas:attributes></cas:authenticationSuccess>"
                   "</cas:serviceResponse>",
               "text/xml");
}

TEST_P(AuthenticationApi, CasLoginsThroughTheServiceTicket) {
  StubServer cas(cas_server);
  const std::string callback = host_->url(std::string(kSsoBase) + "/callback/cas");
  configure(kCas, {{"idpUri", cas.url("/cas/")},
                   {"casCallbackDomain", callback},
                   {"mapping", R"({"account": "username", "email": "attributes.mail"})"}});

  const auto address = call("GET", "/login/1");
  ASSERT_EQ(address.status, 200) << address.body;
  const std::string login_url = body_of(address).at("url");
  // The service is the callback with "?state=cas", percent-encoded as a whole.
  EXPECT_EQ(login_url, cas.url("/cas/login?service=") + encoded(callback + "?state=cas"));
  // The return of a login that this browser started: the login address's
  // cookie comes back with it, once.
  const auto started_login = [&] { return login_cookie_of(call("GET", "/login/1")); };

  // Each call to /login/1 starts a new login with its own cookie, which started_login reuses.
  const std::string cookie = login_cookie_of(address);
  ASSERT_FALSE(cookie.empty());
  // The same ticket without the login's cookie is refused.
  const auto forged = call("GET", "/callback/cas?state=cas&ticket=ST-dora");
  EXPECT_EQ(forged.status, 400) << forged.body;
  const auto first = call("GET", "/callback/cas?state=cas&ticket=ST-dora", nullptr, {cookie});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(account_of(body_of(first)), "dora");
  EXPECT_EQ(users("dora", "dora", "dora@cas.test"), 1);
  // The cookie is used up by the first return; a fresh login's cookie lets the same ticket in
  // again, reusing user and link.
  EXPECT_EQ(call("GET", "/callback/cas?ticket=ST-dora", nullptr, {cookie}).status, 400);
  ASSERT_EQ(call("GET", "/callback/cas?ticket=ST-dora", nullptr, {started_login()}).status, 200);
  EXPECT_EQ(users("dora"), 1);
  EXPECT_EQ(links(kCas, "dora"), 1);

  // A bad ticket is 400 and a missing ticket fails validation with 422. A ticket naming the host's
  // admin is refused and links nothing.
  EXPECT_EQ(call("GET", "/callback/cas?ticket=bogus", nullptr, {started_login()}).status, 400);
  EXPECT_EQ(call("GET", "/callback/cas").status, 422);
  const auto takeover = call("GET", "/callback/cas?ticket=ST-admin", nullptr, {started_login()});
  EXPECT_EQ(takeover.status, 400) << takeover.body;
  EXPECT_EQ(links(kCas, "admin"), 0);

  const auto out = call("POST", "/logout", {{"origin", kCas}});
  ASSERT_EQ(out.status, 200) << out.body;
  // The logout address carries the callback without its state parameter.
  EXPECT_EQ(body_of(out).at("url"), cas.url("/cas/logout?service=") + encoded(callback));
}

// An OAuth 2.0 provider of the tests' own: the code "<name>" logs in <name>.
StubAnswer oauth2_server(const StubRequest& request) {
  if (request.path() == "/token") {
    const std::string code = query_value("http://x/?" + request.body, "code");
    return reply(200, Json{{"access_token", "at-" + code}, {"token_type", "bearer"}}.dump());
  }
  if (request.path() == "/userinfo") {
    const std::string bearer = request.header("authorization");
    return reply(200, Json{{"username", bearer.substr(bearer.find("at-") + 3)}}.dump());
  }
  return reply(404, "{}");
}

// The settings of an OAuth 2.0 login at `provider` (an oauth2_server).
Json oauth2_settings(const StubServer& provider) {
  return {{"authorize_url", provider.url("/authorize")},
          {"token_url", provider.url("/token")},
          {"userinfo_url", provider.url("/userinfo")},
          {"client_id", "velmo"},
          {"client_secret", "oauth2-secret"}};
}

TEST_P(AuthenticationApi, OnlyAStateThatThisServerIssuedLogsInAndOnlyOnce) {
  StubServer provider(oauth2_server);
  configure(kOauth2, oauth2_settings(provider));
  const auto address = call("GET", "/login/4");
  ASSERT_EQ(address.status, 200) << address.body;
  const std::string state = query_value(body_of(address).at("url"), "state");
  ASSERT_FALSE(state.empty());
  const std::string cookie = login_cookie_of(address);

  // No state, a made-up state, the issued one with an extra character, and the issued one less as
  // many leading characters as "oauth2_" has.
  const std::string forged_states[] = {"", "&state=oauth2_state_forged", "&state=" + state + "x",
                                       "&state=" + state.substr(std::string("oauth2_").size())};
  for (const std::string& forged : forged_states) {
    const auto refused = call("GET", "/callback/oauth2?code=erik" + forged, nullptr,
                              {"Accept-Language: en", cookie});
    EXPECT_EQ(refused.status, 400) << forged;
    EXPECT_NE(detail_of(refused).find("expired"), std::string::npos) << refused.body;
  }
  // Refused states never reach the provider: it saw no token or userinfo request.
  EXPECT_TRUE(provider.requests().empty());

  const auto login = call("GET", "/callback/oauth2?code=erik&state=" + state, nullptr, {cookie});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(account_of(body_of(login)), "erik");
  EXPECT_EQ(body_of(login).at("platform_info").at("access_token"), "at-erik");
  // A state logs in once; the same state again is 400.
  EXPECT_EQ(call("GET", "/callback/oauth2?code=erik&state=" + state, nullptr, {cookie}).status,
            400);  // used up

  const auto again = call("GET", "/login/4");
  const std::string takeover_state = query_value(body_of(again).at("url"), "state");
  // Even with a freshly issued state and its cookie, a code naming admin is refused and links
  // nothing.
  EXPECT_EQ(call("GET", "/callback/oauth2?code=admin&state=" + takeover_state, nullptr,
                 {login_cookie_of(again)})
                .status,
            400);
  EXPECT_EQ(links(kOauth2, "admin"), 0);
}

// A state handed to another browser (the return link of somebody else's
// login) logs nobody in: the state must come back from the browser that got
// the login address, which holds its cookie.
TEST_P(AuthenticationApi, AStateReturnsOnlyFromTheBrowserThatStartedTheLogin) {
  StubServer provider(oauth2_server);
  configure(kOauth2, oauth2_settings(provider));
  const auto attacker = call("GET", "/login/4");
  const auto victim = call("GET", "/login/4");
  ASSERT_EQ(attacker.status, 200) << attacker.body;
  const std::string set_cookie = attacker.header("set-cookie");
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos) << set_cookie;
  // The login cookie is HttpOnly, SameSite=Lax and lasts 600 seconds.
  EXPECT_NE(set_cookie.find("Max-Age=600"), std::string::npos) << set_cookie;

  const std::string state = query_value(body_of(attacker).at("url"), "state");
  const struct {
    std::string name;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"no cookie", {}, 400},
      {"the cookie of another login", {login_cookie_of(victim)}, 400},
      {"the cookie of this login", {login_cookie_of(attacker)}, 200},
  };
  // Cases run in order, and the two refusals do not use the state up, so the third case with the
  // same state succeeds; this leaves exactly one link for mallory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result =
        call("GET", "/callback/oauth2?code=mallory&state=" + state, nullptr, c.headers);
    EXPECT_EQ(result.status, c.status) << result.body;
  }
  EXPECT_EQ(links(kOauth2, "mallory"), 1);
}

TEST_P(AuthenticationApi, LogoutRefusesAnOriginBeyondTheIntegerRange) {
  configure(kCas, {{"idpUri", "https://idp/cas"}, {"casCallbackDomain", "https://app/cb"}});
  const struct {
    Json origin;
    long status;
  } cases[] = {
      {1, 200},
      {4294967297LL, 422},
      {-4294967295LL, 422},
      {9223372036854775807LL, 422},
  };
  for (const auto& c : cases) {
    const auto out = call("POST", "/logout", {{"origin", c.origin}});
    EXPECT_EQ(out.status, c.status) << c.origin << out.body;
    if (c.status != 200) {
      // A refused origin must not reveal the configured CAS address.
      EXPECT_EQ(out.body.find("idp/cas"), std::string::npos) << out.body;
    }
  }
}

// The mask stands for the stored secret only while the addresses that the
// secret is sent to stay as stored; a new address needs the secret again.
TEST_P(AuthenticationApi, TheMaskKeepsTheStoredSecretOnlyForTheStoredAddresses) {
  // Each case pairs a provider's stored config with one address key that the secret is sent to;
  // origin 2 uses metadata_url.
  const struct {
    int origin;
    Json stored;
    std::string address_key;
  } cases[] = {
      {kLdap,
       {{"server_address", closed_port_url()}, {"bind_dn", "cn=r"}, {"bind_pwd", "stored-pw"}},
       "server_address"},
      {kOauth2,
       {{"authorize_url", "https://idp/auth"},
        {"token_url", "https://idp/token"},
        {"introspect_url", "https://idp/introspect"},
        {"revoke_url", "https://idp/revoke"},
        {"client_secret", "stored-pw"}},
       "token_url"},
      {kOauth2,
       {{"authorize_url", "https://idp/auth"},
        {"token_url", "https://idp/token"},
        {"introspect_url", "https://idp/introspect"},
        {"client_secret", "stored-pw"}},
       "introspect_url"},
      {kOauth2,
       {{"authorize_url", "https://idp/auth"},
        {"revoke_url", "https://idp/revoke"},
        {"client_secret", "stored-pw"}},
       "revoke_url"},
      {2,
       {{"metadata_url", "https://idp/.well-known/openid-configuration"},
        {"client_secret", "stored-pw"}},
       "metadata_url"},
  };
  // Answers anything, so a secret sent to a moved address would show up in its requests.
  StubServer capture([](const StubRequest&) { return reply(200, "{}"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address_key);
    configure(c.origin, c.stored, false);
    const std::string path = "/config/" + std::to_string(c.origin);
    Json masked = body_of(as_admin("GET", path)).at("config");
    ASSERT_TRUE(masked.is_object());

    Json moved = masked;
    moved[c.address_key] = capture.url("/captured");
    // With the address moved and the secret still masked, both check and save are 400, and the
    // check names the moved key.
    const auto check = as_admin("POST", path + "/check", Json{{"config", moved}});
    EXPECT_EQ(check.status, 400) << check.body;
    EXPECT_NE(check.body.find(c.address_key), std::string::npos) << check.body;
    const auto save = as_admin("PUT", path, Json{{"enable", false}, {"config", moved}});
    EXPECT_EQ(save.status, 400) << save.body;

    Json sent_again = moved;
    // LDAP keeps its secret in bind_pwd, the other providers in client_secret.
    sent_again[c.origin == kLdap ? "bind_pwd" : "client_secret"] = "new-pw";
    EXPECT_EQ(as_admin("PUT", path, Json{{"enable", false}, {"config", sent_again}}).status, 200);
    // Reading back and saving the masked config unchanged succeeds once the new secret is stored
    // with the new address.
    EXPECT_EQ(
        as_admin("PUT", path,
                 Json{{"enable", false}, {"config", body_of(as_admin("GET", path)).at("config")}})
            .status,
        200);
  }
  // The stored secret never reached the capture server, and no stored row joins it with the
  // captured address.
  EXPECT_TRUE(capture.requests().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sys_authentication WHERE config LIKE '%stored-pw%' "
                  "AND config LIKE '%captured%'"),
            0);
}

// A provider's numeric account beyond 64 bits cannot be read to its last
// digit, and two such accounts could read as one: such a login is refused
// rather than given to whichever user the rounded number names.
TEST_P(AuthenticationApi, AnAccountNumberTooLongToReadExactlyLogsNobodyIn) {
  // The code becomes the access token, and userinfo writes it unquoted, so username is a JSON
  // number.
  StubServer provider([](const StubRequest& request) {
    if (request.path() == "/token") {
      const std::string code = query_value("http://x/?" + request.body, "code");
      return reply(200, Json{{"access_token", code}, {"token_type", "bearer"}}.dump());
    }
    const std::string bearer = request.header("authorization");
    return reply(200, "{\"username\": " + bearer.substr(bearer.find(' ') + 1) + "}");
  });
  Json settings = oauth2_settings(provider);
  settings["mapping"] = R"({"account": "username"})";
  configure(kOauth2, settings);
  const struct {
    std::string number;
    long status;
  } cases[] = {
      {"18446744073709551615", 200},
      {"123456789012345678901234", 400},
      {"123456789012345678901235", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const auto address = call("GET", "/login/4");
    const std::string state = query_value(body_of(address).at("url"), "state");
    const auto login = call("GET", "/callback/oauth2?code=" + c.number + "&state=" + state, nullptr,
                            {login_cookie_of(address)});
    EXPECT_EQ(login.status, c.status) << login.body;
    if (c.status == 200) {
      EXPECT_EQ(account_of(body_of(login)), c.number);
    }
  }
  // Only the 64-bit account got a link.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sys_user_platform WHERE origin = 4"), 1);
}

TEST_P(AuthenticationApi, AProviderThatCannotBeReachedIsA502WithoutInternals) {
  // Both provider addresses point at a closed port.
  configure(kOauth2, {{"authorize_url", closed_port_url() + "/authorize"},
                      {"token_url", closed_port_url() + "/token"},
                      {"client_secret", "never-shown"}});
  const auto address = call("GET", "/login/4");
  const std::string state = query_value(body_of(address).at("url"), "state");
  const auto failed =
      call("GET", "/callback/oauth2?code=x&state=" + state, nullptr, {login_cookie_of(address)});
  // The failure is a 502 whose body shows neither the secret nor the loopback address.
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(failed.body.find("never-shown"), std::string::npos);
  EXPECT_EQ(failed.body.find("127.0.0.1"), std::string::npos);
}

VELMO_INSTANTIATE_DIALECTS(AuthenticationApi);

}  // namespace
}  // namespace velmo::testing
