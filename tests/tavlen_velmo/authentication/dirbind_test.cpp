// The LDAP client against the throw-away directory of scripts/services/slapd:
// dc=velmo,dc=test with ou=people (alice, bob, star, "star*(user)",
// "back\slash") and ou=staff (carol).
#include "tavlen_velmo/authentication/dirbind.hpp"

#include <ldap.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/log.hpp"
#include "tests/support/ldap_stub.hpp"
#include "tests/support/services.hpp"

namespace {

using tavlen_velmo::authentication::Dirbind;
using tavlen_velmo::authentication::DirbindScope;
using tavlen_velmo::authentication::get_ldap_instance;
using velmo::Json;

// Loopback port 1 serves as an address with no directory listening; the tests expect a connect
// there to fail under the cannot-connect log prefix.
constexpr const char* kUnreachable = "ldap://127.0.0.1:1";
constexpr const char* kPeople = "ou=people,dc=velmo,dc=test";
constexpr const char* kStaff = "ou=staff,dc=velmo,dc=test";

// Builds the least a client needs to reach the test directory, with the whole `base_dns` text
// passed as `ou` for the client to split itself; `DirbindLogin::settings` merges per-test
// overrides on top of this.
Json settings_for(const velmo::testing::LdapService& service) {
  return {{"server_address", service.url},
          {"bind_dn", service.bind_dn},
          {"bind_pwd", service.bind_pwd},
          {"ou", service.base_dns}};
}

// The texts of the client's log records at `level`, in order.
std::vector<std::string> logged(const velmo::LogCapture& capture, spdlog::level::level_enum level) {
  // Only records of the client's own logger are kept, so records from other loggers cannot shift
  // the positions the tests compare by index.
  std::vector<std::string> texts;
  // Records are read in the order they were logged, which the tests rely on when they check
  // `front()`, `back()` or `size() - 3`.
  for (const auto& record : capture.records("tavlen_velmo.authentication.dirbind")) {
    if (record.level == level) texts.push_back(record.text);
  }
  return texts;
}

// Gathers records of every logger, for checks that a secret or an attribute value never reaches
// any log at all.
std::vector<std::string> all_logged(const velmo::LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& record : capture.records()) texts.push_back(record.text);
  return texts;
}

// Returns true when at least one text starts with `prefix`; an empty vector gives false.
bool any_begins_with(const std::vector<std::string>& texts, const std::string& prefix) {
  for (const auto& text : texts) {
    // `rfind` from position 0 can only match at the start, so it returns 0 exactly when `text`
    // begins with `prefix`.
    if (text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The error text that `login` throws as a plain error.
template <class Login>
std::string plain_error_of(Login login) {
  // Only `velmo::Error` is caught here; any other exception type escapes and fails the test
  // instead of being compared.
  try {
    login();
  } catch (const velmo::Error& e) {
    return e.what();
  }
  // A login that succeeds returns this marker, so an expected error that never came shows up as a
  // mismatch rather than passing.
  return "(no error)";
}

// An empty object gives a client with every setting null and neither server nor connection, so the
// constructor does no network work.
TEST(DirbindSettings, KeepsTheSettingsUnchangedAndRefusesNonDictionaries) {
  const Dirbind empty(Json::object());
  for (const Json* field : {&empty.server_address, &empty.bind_dn, &empty.bind_pwd, &empty.ou,
                            &empty.user_filter, &empty.mapping}) {
    EXPECT_TRUE(field->is_null());
  }
  EXPECT_EQ(empty.server, nullptr);
  EXPECT_EQ(empty.connection, nullptr);
  EXPECT_FALSE(empty.is_connected());

  // Values are kept as given, untrimmed, and an unknown key such as `other` is accepted without
  // complaint.
  const Dirbind kept(Json{{"ou", " a | b "}, {"mapping", {{"account", "uid"}}}, {"other", 1}});
  EXPECT_EQ(kept.ou, " a | b ");
  EXPECT_EQ(kept.mapping, (Json{{"account", "uid"}}));

  // Null, an array, a bare string or no argument at all are refused with `TypeError`, while a
  // one-key object is enough for `get_ldap_instance`.
  EXPECT_THROW(Dirbind(nullptr), velmo::TypeError);
  EXPECT_THROW(Dirbind(Json::array()), velmo::TypeError);
  EXPECT_THROW(get_ldap_instance(), velmo::TypeError);
  EXPECT_THROW(get_ldap_instance("ldap://idp"), velmo::TypeError);
  EXPECT_THROW(get_ldap_instance(Json::array()), velmo::TypeError);
  EXPECT_EQ(get_ldap_instance(Json{{"server_address", "ldap://idp"}})->server_address,
            "ldap://idp");
}

// Traced: " uid | mail |" splits on `|`, trims and drops empty parts, giving uid and mail, hence
// an OR. One attribute gets no OR wrapper. Null or empty falls back to three attributes, yet " |
// |" gives uid alone. Unicode spaces are trimmed too.
TEST(DirbindSearchFilter, MatchesTheConfiguredAttributesWithTheNameEscaped) {
  const struct {
    Json user_filter;
    std::string username;
    std::string filter;
  } cases[] = {
      {nullptr, "alice", "(|(uid=alice)(cn=alice)(sAMAccountName=alice))"},
      {"", "alice", "(|(uid=alice)(cn=alice)(sAMAccountName=alice))"},
      {" | |", "alice", "(uid=alice)"},
      {"mail", "alice", "(mail=alice)"},
      {" uid | mail |", "alice", "(|(uid=alice)(mail=alice))"},
      {"\u3000uid\u00a0|\u2003", "alice", "(uid=alice)"},
      {"uid", "a*(b)\\c", "(uid=a\\2a\\28b\\29\\5cc)"},
      {"uid", std::string("nul\0x", 5), "(uid=nul\\00x)"},
      {"uid", "名字 ü", "(uid=名字 ü)"},
  };
  for (const auto& c : cases) {
    const Dirbind client(Json{{"user_filter", c.user_filter}});
    // Streaming the `user_filter` into the failure message names the case that broke.
    EXPECT_EQ(client._build_search_filter(c.username), c.filter) << c.user_filter;
  }
}

// Traced: null, empty, separators only, or whitespace only all give one empty base DN; otherwise
// parts are split on `|`, trimmed (including \x1f and U+2028) and empty parts dropped.
TEST(DirbindBaseDns, SplitsTrimsAndFallsBackToTheEmptyBase) {
  const struct {
    Json ou;
    std::vector<std::string> base_dns;
  } cases[] = {
      {nullptr, {""}},
      {"", {""}},
      {"|", {""}},
      {"  | \t|", {""}},
      {" ou=a,dc=x | ou=b,dc=x |", {"ou=a,dc=x", "ou=b,dc=x"}},
      {"\u3000ou=a,dc=x\u00a0|\x1f\u2028", {"ou=a,dc=x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dirbind(Json{{"ou", c.ou}})._get_base_dns(), c.base_dns) << c.ou;
  }
}

// The port defaults from the scheme (389 plain, 636 for ldaps), an explicit port wins, an address
// without a scheme is plain, and an `http` scheme throws `LdapError` on construction.
TEST(DirbindConnection, ServerDescriptorsReadTheAddress) {
  using tavlen_velmo::authentication::LdapServer;
  const struct {
    std::string address;
    std::string host;
    int port;
    bool ssl;
  } cases[] = {
      {"ldap://idp.example", "idp.example", 389, false},
      {"ldaps://idp.example", "idp.example", 636, true},
      {"ldaps://idp.example:1636", "idp.example", 1636, true},
      {"idp.example:1389", "idp.example", 1389, false},
  };
  for (const auto& c : cases) {
    const LdapServer server(c.address, Dirbind::kConnectTimeout);
    EXPECT_EQ(server.host(), c.host) << c.address;
    EXPECT_EQ(server.port(), c.port) << c.address;
    EXPECT_EQ(server.ssl(), c.ssl) << c.address;
  }
  EXPECT_THROW(LdapServer("http://idp", Dirbind::kConnectTimeout), velmo::LdapError);
}

TEST(DirbindConnection, TestConnectionReportsTheServerAndLeavesTheConnectionOpen) {
  VELMO_REQUIRE_LDAP(service);
  velmo::LogCapture capture;
  {
    Dirbind client(settings_for(service));
    const Json answer = client.test_connection();
    const std::string port = service.url.substr(service.url.rfind(':') + 1);
    // Comparing `dump()` output checks the exact serialised answer, key order included, not just
    // JSON equality.
    EXPECT_EQ(
        answer.dump(),
        Json({{"success", true},
              {"server", service.url},
              {"message", "连接成功"},
              {"server_info", {{"host", "127.0.0.1"}, {"port", std::stoi(port)}, {"ssl", false}}}})
            .dump());
    // After `test_connection` the connection stays open, and the server's DSA and schema
    // information have been read.
    EXPECT_TRUE(client.is_connected());
    ASSERT_TRUE(client.server->dsa_info().has_value());
    EXPECT_TRUE(client.server->schema_info().has_value());
    EXPECT_EQ(logged(capture, spdlog::level::info),
              (std::vector<std::string>{"正在连接LDAP服务器: " + service.url, "LDAP连接成功"}));
  }
  // Dropping the client closed the connection, once.
  EXPECT_EQ(logged(capture, spdlog::level::info).back(), "LDAP连接已关闭");
  // The three info records are connecting, success and closed, so destroying the client closed the
  // connection exactly once.
  EXPECT_EQ(logged(capture, spdlog::level::info).size(), 3u);
  // No record of any logger may contain the service password.
  for (const auto& text : all_logged(capture)) {
    EXPECT_EQ(text.find(service.bind_pwd), std::string::npos) << text;
  }
}

// Each case must fail `connect` with no connection left and exactly one error record under its
// category prefix; an empty service password counts as a bind failure.
TEST(DirbindConnection, FailedConnectionsAnswerFalseWithTheirLog) {
  VELMO_REQUIRE_LDAP(service);
  const struct {
    std::string name;
    Json settings;
    std::string log_prefix;
  } cases[] = {
      {"wrong service password",
       {{"server_address", service.url}, {"bind_dn", service.bind_dn}, {"bind_pwd", "wrong"}},
       "LDAP绑定失败: "},
      {"unauthenticated service bind",
       {{"server_address", service.url}, {"bind_dn", service.bind_dn}, {"bind_pwd", ""}},
       "LDAP绑定失败: "},
      {"unreachable server", {{"server_address", kUnreachable}}, "无法连接到LDAP服务器: "},
      {"unreadable address", {{"server_address", "http://idp"}}, "LDAP连接错误: "},
      {"absent address", Json::object(), "未知错误: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmo::LogCapture capture;
    Dirbind client(c.settings);
    EXPECT_FALSE(client.connect());
    EXPECT_EQ(client.connection, nullptr);
    EXPECT_FALSE(client.is_connected());
    const auto errors = logged(capture, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front().rfind(c.log_prefix, 0), 0u) << errors.front();
  }

  // A refused bind still leaves the server descriptor that `connect` created.
  Dirbind refused(
      Json{{"server_address", service.url}, {"bind_dn", service.bind_dn}, {"bind_pwd", "wrong"}});
  refused.connect();
  EXPECT_NE(refused.server, nullptr);  // the new descriptor stays

  // A failed `test_connection` answer carries no `server_info` key.
  const Json answer = Dirbind(Json{{"server_address", kUnreachable}}).test_connection();
  EXPECT_EQ(answer.dump(),
            Json({{"success", false}, {"server", kUnreachable}, {"message", "连接失败"}}).dump());
}

// `close` on a client that never connected sends nothing and logs nothing, even when called twice.
TEST(DirbindConnection, CloseAndScopesSendNothingWithoutAConnection) {
  VELMO_REQUIRE_LDAP(service);
  velmo::LogCapture capture;
  Dirbind never(Json{{"server_address", kUnreachable}});
  never.close();
  never.close();
  bool ran = false;
  {
    DirbindScope scope(never);
    // `operator*` of the scope must give back the very client it was built on, compared by
    // address.
    ran = &*scope == &never;
  }
  EXPECT_TRUE(ran);
  EXPECT_FALSE(any_begins_with(all_logged(capture), "LDAP连接已关闭"));

  Dirbind client(settings_for(service));
  {
    DirbindScope scope(client);
    EXPECT_TRUE(scope->is_connected());
  }
  // Leaving the scope dropped the connection but kept the server descriptor.
  EXPECT_EQ(client.connection, nullptr);
  EXPECT_NE(client.server, nullptr);
  EXPECT_EQ(logged(capture, spdlog::level::info).back(), "LDAP连接已关闭");

  // A connection replaced by a second connect is simply released.
  ASSERT_TRUE(client.connect());
  // The second `connect` must produce a new connection object, told apart by its address.
  const auto* first = client.connection.get();
  ASSERT_TRUE(client.connect());
  EXPECT_NE(client.connection.get(), first);
  EXPECT_TRUE(client.is_connected());
}

// A bind DN with an empty password is an unauthenticated bind, which many
// directories answer with success: neither the service bind nor a user's
// password check may send one.
TEST(DirbindUnauthenticatedBinds, AreNeverSent) {
  using velmo::testing::LdapStub;
  // The stub accepts every bind and hands back eve's DN for searches, so only the client can
  // refuse a bind here.
  LdapStub directory(LdapStub::Mode::kAcceptsAll, "uid=eve,ou=people,dc=stub,dc=test");
  const struct {
    std::string name;
    std::string bind_pwd;
    bool connected;
  } service_binds[] = {
      {"service password", "pw", true},
      {"empty service password", "", false},
  };
  for (const auto& c : service_binds) {
    SCOPED_TRACE(c.name);
    // Binds are counted as a difference per case, because the stub keeps its count across clients.
    const auto binds_before = directory.binds().size();
    velmo::LogCapture capture;
    Dirbind client(Json{
        {"server_address", directory.url()}, {"bind_dn", "cn=reader"}, {"bind_pwd", c.bind_pwd}});
    const Json answer = client.test_connection();
    EXPECT_EQ(answer.at("success"), c.connected);
    // With an empty service password, no bind reaches the stub at all.
    EXPECT_EQ(directory.binds().size(), binds_before + (c.connected ? 1 : 0));
    if (!c.connected) {
      EXPECT_EQ(answer.at("message"), "连接失败");
      const auto errors = logged(capture, spdlog::level::err);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors.front().rfind("LDAP绑定失败: ", 0), 0u) << errors.front();
    }
  }

  Dirbind client(
      Json{{"server_address", directory.url()}, {"bind_dn", "cn=reader"}, {"bind_pwd", "pw"}});
  const auto binds_before = directory.binds().size();
  // An empty user password is refused by the client before any bind is sent, so only the service
  // bind is counted.
  EXPECT_EQ(plain_error_of([&] { client.authenticate_user("eve", ""); }), "LDAP 密码错误！");
  EXPECT_EQ(directory.binds().size(), binds_before + 1);  // the service bind alone
  // Any non-empty password is accepted by the stub, which shows the refusal above comes from the
  // client itself.
  EXPECT_EQ(client.authenticate_user("eve", "x").at("dn"), "uid=eve,ou=people,dc=stub,dc=test");
}

// A directory that takes the connection and then never answers ends each
// request after the time-out, rather than holding its caller for good.
TEST(DirbindTimeOuts, ADirectoryThatNeverAnswersEndsInFailuresNotAHang) {
  using velmo::testing::LdapStub;
  {
    // The silent stub takes the TCP connection but never replies, so `connect` must give up after
    // the time-out, having tried exactly once.
    LdapStub silent(LdapStub::Mode::kSilent);
    velmo::LogCapture capture;
    Dirbind client(
        Json{{"server_address", silent.url()}, {"bind_dn", "cn=reader"}, {"bind_pwd", "pw"}});
    EXPECT_FALSE(client.connect());
    EXPECT_EQ(silent.connections(), 1);
    const auto errors = logged(capture, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front().rfind("无法连接到LDAP服务器: ", 0), 0u) << errors.front();
  }
  LdapStub binds_only(LdapStub::Mode::kBindsOnly);
  velmo::LogCapture capture;
  Dirbind client(Json{{"server_address", binds_only.url()},
                      {"bind_dn", "cn=reader"},
                      {"bind_pwd", "pw"},
                      {"ou", "ou=people,dc=stub,dc=test"}});
  // This stub answers binds only, so `connect` succeeds even though the server-information
  // requests go unanswered.
  ASSERT_TRUE(client.connect());  // the server information is a courtesy
  // A search that times out is logged as a warning for its base DN, and the login ends as "user
  // not found".
  EXPECT_EQ(plain_error_of([&] { client.authenticate_user("eve", "x"); }), "未找到用户: eve");
  EXPECT_TRUE(any_begins_with(logged(capture, spdlog::level::warn),
                              "在基础DN ou=people,dc=stub,dc=test 中搜索时出错: "));
  EXPECT_FALSE(client.is_connected());  // a connection that stopped answering is not reused
}

// The fixture skips tests when no directory is configured, except in CI, where a missing directory
// is a failure.
class DirbindLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto service = velmo::testing::ldap_service();
    if (!service) {
      if (velmo::testing::in_ci()) FAIL() << "VELMO_TEST_LDAP_URL is not set in CI";
      GTEST_SKIP() << "VELMO_TEST_LDAP_URL is not set";
    }
    service_ = *service;
  }

  // `update` replaces top-level keys, so an override swaps a whole setting rather than merging
  // into it.
  Json settings(Json overrides = Json::object()) const {
    Json result = settings_for(service_);
    result.update(overrides);
    return result;
  }

  velmo::testing::LdapService service_;
};

TEST_F(DirbindLogin, ReturnsTheUserRecordWithoutThePassword) {
  velmo::LogCapture capture;
  Dirbind client(settings());
  const Json user = client.authenticate_user("alice", service_.user_pwd);

  // The returned record starts with `dn`; multi-valued attributes come back as arrays, and
  // `userPassword` is dropped.
  EXPECT_EQ(user.begin().key(), "dn");
  EXPECT_EQ(user["dn"], "uid=alice,ou=people,dc=velmo,dc=test");
  EXPECT_EQ(user["uid"], "alice");
  EXPECT_EQ(user["cn"], "Alice Liddell");
  EXPECT_EQ(user["mail"], (Json{"alice@velmo.test", "alice.liddell@velmo.test"}));
  EXPECT_FALSE(user.contains("userPassword"));

  const auto infos = logged(capture, spdlog::level::info);
  ASSERT_GE(infos.size(), 3u);
  EXPECT_EQ(infos[infos.size() - 3], "找到用户DN: uid=alice,ou=people,dc=velmo,dc=test");
  EXPECT_EQ(infos[infos.size() - 2], "用户认证成功: alice");
  // The final info record lists only attribute names as a JSON array starting with "dn", which is
  // why no attribute value appears in any log.
  EXPECT_EQ(infos.back().rfind("用户信息: [\"dn\",", 0), 0u) << infos.back();
  // The single warning comes from `authenticate_user` connecting on demand, since this client was
  // never connected.
  EXPECT_EQ(logged(capture, spdlog::level::warn),
            (std::vector<std::string>{"连接未建立，尝试重新连接..."}));
  for (const auto& text : all_logged(capture)) {
    EXPECT_EQ(text.find(service_.user_pwd), std::string::npos) << text;
    EXPECT_EQ(text.find("alice@velmo.test"), std::string::npos) << text;
  }
  EXPECT_TRUE(client.is_connected());  // the service connection stays open
}

// While it lives, the LDAP library of the process trusts `ca_file` alone.
class TrustedCertificate {
 public:
  // The current process-wide CA file is copied and the library's string is freed, so the
  // destructor can restore it.
  explicit TrustedCertificate(const std::string& ca_file) {
    char* previous = nullptr;
    ldap_get_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, &previous);
    if (previous != nullptr) {
      previous_ = previous;
      ldap_memfree(previous);
    }
    use(ca_file.c_str());
  }
  ~TrustedCertificate() { use(previous_ ? previous_->c_str() : nullptr); }
  // Copying is disabled so that only one object restores the previous setting.
  TrustedCertificate(const TrustedCertificate&) = delete;
  TrustedCertificate& operator=(const TrustedCertificate&) = delete;

 private:
  // Setting `LDAP_OPT_X_TLS_NEWCTX` with 0 makes the library build a new client TLS context, so
  // the changed CA file takes effect for later connections.
  static void use(const char* ca_file) {
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca_file);
    const int new_context = 0;
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &new_context);
  }
  std::optional<std::string> previous_;
};

// The trusted authorities are the LDAP library's (the system store, or
// TLS_CACERT of ldap.conf): the test names its own the same way, process-wide.
TEST_F(DirbindLogin, LdapsLogsInOnlyWithACertificateItTrusts) {
  // Once the fixture has found a directory, a missing LDAPS URL fails the test instead of skipping
  // it.
  ASSERT_FALSE(service_.ldaps_url.empty()) << "VELMO_TEST_LDAPS_URL is not set";
  const Json over_tls = settings({{"server_address", service_.ldaps_url}});
  {
    velmo::LogCapture capture;
    // Without the test CA, the TLS connect fails with exactly one error record.
    Dirbind untrusted(over_tls);
    EXPECT_FALSE(untrusted.connect());
    EXPECT_FALSE(untrusted.is_connected());
    EXPECT_EQ(logged(capture, spdlog::level::err).size(), 1u);
  }

  // The trust lasts until the end of the test, so every login below runs under it.
  const TrustedCertificate trust(service_.ca_file);
  Dirbind trusted(over_tls);
  const Json answer = trusted.test_connection();
  EXPECT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["server_info"]["ssl"], true);
  EXPECT_EQ(trusted.authenticate_user("alice", service_.user_pwd)["uid"], "alice");
  // A wrong password is still refused over TLS.
  EXPECT_THROW(trusted.authenticate_user("alice", "wrong"), velmo::Error);
}

TEST_F(DirbindLogin, FindsUsersUnderTheSecondBaseDnAndAfterAFailedBase) {
  EXPECT_EQ(Dirbind(settings()).authenticate_user("carol", service_.user_pwd)["dn"],
            "uid=carol,ou=staff,dc=velmo,dc=test");

  velmo::LogCapture capture;
  // The first base is not a valid DN, so its search fails with a warning and the login goes on to
  // the staff base.
  Dirbind client(settings({{"ou", std::string("not a dn|") + kStaff}}));
  EXPECT_EQ(client.authenticate_user("carol", service_.user_pwd)["uid"], "carol");
  const auto warnings = logged(capture, spdlog::level::warn);
  // Two warnings: the on-demand reconnect, then the failed base DN.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].rfind("在基础DN not a dn 中搜索时出错: ", 0), 0u) << warnings[1];
}

// Names carrying filter syntax must match only an entry with that literal uid; wildcards and
// injected filter fragments find nothing.
TEST_F(DirbindLogin, LoginNamesCannotWidenTheSearch) {
  const struct {
    std::string username;
    std::string dn;  // empty: no user found
  } cases[] = {
      {"star*(user)", "uid=star*(user),ou=people,dc=velmo,dc=test"},
      {"back\\slash", "uid=back\\5Cslash,ou=people,dc=velmo,dc=test"},
      {"*", ""},
      {"st*", ""},
      {"star)(uid=*", ""},
      {"bob)(|(uid=*", ""},
      {"back\\", ""},
  };
  // Searching on uid alone keeps each case to a single exact match.
  Dirbind client(settings({{"user_filter", "uid"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username);
    if (c.dn.empty()) {
      EXPECT_EQ(plain_error_of([&] { client.authenticate_user(c.username, service_.user_pwd); }),
                "未找到用户: " + c.username);
    } else {
      EXPECT_EQ(client.authenticate_user(c.username, service_.user_pwd)["dn"], c.dn);
    }
  }
}

// The filter becomes `(objectClass=inetOrgPerson)`, which matches everyone under ou=people.
TEST_F(DirbindLogin, ASearchEndedAtItsSizeLimitStillFindsTheUser) {
  // Every entry under ou=people matches: the server stops at one and says so.
  Dirbind client(settings({{"user_filter", "objectClass"}, {"ou", kPeople}}));
  const Json user = client.authenticate_user("inetOrgPerson", service_.user_pwd);
  EXPECT_NE(user["dn"].get<std::string>().find(kPeople), std::string::npos);
}

// Wrong and empty passwords give the same error, logged once under the general prefix after the DN
// was found.
TEST_F(DirbindLogin, RefusesWrongAndEmptyPasswords) {
  Dirbind client(settings());
  for (const std::string password : {"wrong", ""}) {
    SCOPED_TRACE(password);
    velmo::LogCapture capture;
    EXPECT_EQ(plain_error_of([&] { client.authenticate_user("bob", password); }),
              "LDAP 密码错误！");
    EXPECT_EQ(logged(capture, spdlog::level::info).back(),
              "找到用户DN: uid=bob,ou=people,dc=velmo,dc=test");
    EXPECT_EQ(logged(capture, spdlog::level::err),
              (std::vector<std::string>{"用户认证过程中发生未知错误: LDAP 密码错误！"}));
  }
  // Binary values read as base64.
  EXPECT_EQ(client.authenticate_user("bob", service_.user_pwd)["jpegPhoto"], "/9j/4AAQ");
  // `_verify_password` can be called directly and gives the same verdicts without throwing.
  EXPECT_FALSE(client._verify_password("uid=bob,ou=people,dc=velmo,dc=test", ""));
  EXPECT_TRUE(client._verify_password("uid=bob,ou=people,dc=velmo,dc=test", service_.user_pwd));
}

// An unknown user is both thrown and logged under the general prefix.
TEST_F(DirbindLogin, UnknownUsersAndUnreachableServersEndInPlainErrors) {
  {
    velmo::LogCapture capture;
    Dirbind client(settings());
    EXPECT_EQ(plain_error_of([&] { client.authenticate_user("nobody", "x"); }),
              "未找到用户: nobody");
    EXPECT_EQ(logged(capture, spdlog::level::err),
              (std::vector<std::string>{"用户认证过程中发生未知错误: 未找到用户: nobody"}));
  }
  velmo::LogCapture capture;
  Dirbind client(settings({{"server_address", kUnreachable}}));
  // An unreachable server gives its own plain error, and no general authentication error is
  // logged.
  EXPECT_EQ(plain_error_of([&] { client.authenticate_user("alice", "x"); }), "无法建立LDAP连接！");
  EXPECT_EQ(logged(capture, spdlog::level::err).back(), "无法建立LDAP连接");
  EXPECT_FALSE(any_begins_with(all_logged(capture), "用户认证过程中"));
}

// `Dirbind` exposes its password check and attribute mapping as virtual steps, which
// `authenticate_user` calls.
TEST_F(DirbindLogin, ReplacedStepsAreUsedByTheLogin) {
  // An override that accepts every password and keeps only two attributes.
  class Lenient : public Dirbind {
   public:
    using Dirbind::Dirbind;
    bool _verify_password(const std::string&, const std::string&) override { return true; }
    Json _get_user_attributes(const tavlen_velmo::authentication::LdapEntry& entry) const override {
      return {{"dn", entry.dn}, {"kind", "lenient"}};
    }
  };
  Lenient client(settings());
  // The login returns exactly what the override's mapping builds, whatever the password.
  EXPECT_EQ(client.authenticate_user("bob", "anything"),
            (Json{{"dn", "uid=bob,ou=people,dc=velmo,dc=test"}, {"kind", "lenient"}}));
}

// With default arguments, `search_users` returns all six entries; an empty filter and an empty
// attribute list give the same result.
TEST_F(DirbindLogin, SearchUsersUsesDefaultsAndFailsWhole) {
  Dirbind client(settings());
  const Json everyone = client.search_users();
  ASSERT_EQ(everyone.size(), 6u);  // five in people, one in staff
  EXPECT_EQ(everyone.back()["uid"], "carol");
  EXPECT_EQ(client.search_users("", std::vector<std::string>{}), everyone);

  // Entries come in the directory's order, base DN by base DN.
  Json uids = client.search_users("(mail=*)", std::vector<std::string>{"uid"});
  // Entries under ou=people come in no fixed order, so they are compared as a set, while staff,
  // the second base, comes last.
  ASSERT_EQ(uids.size(), 3u);
  EXPECT_EQ(uids.back(), (Json{{"dn", "uid=carol,ou=staff,dc=velmo,dc=test"}, {"uid", "carol"}}));
  uids.erase(uids.size() - 1);
  EXPECT_EQ(std::set<Json>(uids.begin(), uids.end()),
            (std::set<Json>{{{"dn", "uid=alice,ou=people,dc=velmo,dc=test"}, {"uid", "alice"}},
                            {{"dn", "uid=bob,ou=people,dc=velmo,dc=test"}, {"uid", "bob"}}}));

  // Overlapping base DNs are not deduplicated, so carol appears twice.
  Dirbind overlapping(settings({{"ou", std::string("dc=velmo,dc=test|") + kStaff}}));
  EXPECT_EQ(overlapping.search_users("(uid=carol)").size(), 2u);

  velmo::LogCapture capture;
  // One failing base empties the whole result and logs a single error; a malformed filter likewise
  // gives an empty result.
  Dirbind failing_last(settings({{"ou", std::string(kPeople) + "|not a dn"}}));
  EXPECT_EQ(failing_last.search_users(), Json::array());
  ASSERT_EQ(logged(capture, spdlog::level::err).size(), 1u);
  EXPECT_EQ(logged(capture, spdlog::level::err).front().rfind("搜索用户时发生错误: ", 0), 0u);
  EXPECT_EQ(client.search_users("(uid=*"), Json::array());

  capture.clear();
  Dirbind unreachable(settings({{"server_address", kUnreachable}}));
  EXPECT_EQ(unreachable.search_users(), Json::array());
  const auto errors = logged(capture, spdlog::level::err);
  // When the connection fails, only `connect` logs its error; `search_users` adds none of its own.
  ASSERT_EQ(errors.size(), 1u);  // connect's own log only
  EXPECT_EQ(errors.front().rfind("无法连接到LDAP服务器: ", 0), 0u);
}

}  // namespace
