// The login manager's dispatch, mapping and platform login, the latter on both
// database dialects.
#include "tavlen_velmo/authentication/manage.hpp"

#include <string>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/errors.hpp"
#include "host/http/request.hpp"
#include "host/settings.hpp"
#include "host/users/authentication.hpp"
#include "host/users/user.hpp"
#include "host/users/user_platform.hpp"
#include "tests/host/support/db_fixture.hpp"
#include "tests/support/coro.hpp"

namespace {

namespace manage = tavlen_velmo::authentication::manage;
using velmo::Json;

// Origins 1 to 5 map to cas, oidc, ldap, oauth2 and saml2 and back again. Zero, negative and
// out-of-range numbers have no name. A name lookup is case-sensitive, so "LDAP" throws, and an
// empty name throws too.
TEST(ManageOrigins, NamesAndNumbers) {
  EXPECT_EQ(manage::get_origin_name(0), std::nullopt);
  EXPECT_EQ(manage::get_origin_name(6), std::nullopt);
  EXPECT_EQ(manage::get_origin_name(-1), std::nullopt);
  const char* names[] = {"cas", "oidc", "ldap", "oauth2", "saml2"};
  for (int origin = 1; origin <= 5; ++origin) {
    EXPECT_EQ(manage::get_origin_name(origin), names[origin - 1]);
    EXPECT_EQ(manage::get_name_origin(names[origin - 1]), origin);
  }
  EXPECT_THROW(manage::get_name_origin("LDAP"), velmo::InvalidValueError);
  EXPECT_THROW(manage::get_name_origin(""), velmo::InvalidValueError);
}

// Every text that is missing, blank, unparsable, or valid JSON but not an object falls back to the
// default mapping: account from username, email from email, name from name. Calling with no
// argument gives the same mapping.
TEST(ManageMapping, TextsThatGiveTheDefaultMapping) {
  const Json expected = {{"account", "username"}, {"email", "email"}, {"name", "name"}};
  const std::optional<std::string> texts[] = {std::nullopt, "",  "   ",  "[1, 2]",
                                              "\"x\"",      "7", "true", "{not json"};
  for (const auto& text : texts) {
    const auto mapping = manage::get_user_mapping(text);
    ASSERT_TRUE(mapping.has_value()) << text.value_or("<none>");
    EXPECT_EQ(mapping->dump(), expected.dump()) << text.value_or("<none>");
  }
  EXPECT_EQ(manage::get_user_mapping()->dump(), expected.dump());
}

// The dumps are compared as strings, so the mapped object must keep its keys in the order the text
// gave them. An empty object stays empty rather than becoming the default, and a JSON null gives
// no mapping at all.
TEST(ManageMapping, ObjectsKeepTheirOrderAndNullGivesNone) {
  EXPECT_EQ(manage::get_user_mapping(R"({"name": "cn", "account": "uid"})")->dump(),
            R"({"name":"cn","account":"uid"})");
  EXPECT_EQ(*manage::get_user_mapping("{}"), Json::object());
  EXPECT_EQ(manage::get_user_mapping("null"), std::nullopt);
}

// Each mapping entry names the record field to read. Here the number 1234 becomes the text "1234",
// an empty email is kept, a null name is dropped, and token_data is left out because no entry
// names it.
TEST(ManageMapping, UserInfo) {
  const Json record = {{"username", 1234},
                       {"email", ""},
                       {"name", nullptr},
                       {"token_data", {{"access_token", "t"}}}};
  const Json mapped = manage::get_user_info(record, *manage::get_user_mapping());
  EXPECT_EQ(mapped.dump(), R"({"account":"1234","email":""})");

  EXPECT_EQ(manage::get_user_info(record, Json::object()), Json::object());
  // Against an empty record, a mapping value of 5 yields an empty object without error. Against a
  // filled record, a non-text value such as email 5 throws TypeError, as does a null for either
  // argument.
  EXPECT_EQ(manage::get_user_info(Json::object(), {{"account", 5}}), Json::object());
  EXPECT_THROW(manage::get_user_info(Json::object(), nullptr), velmo::TypeError);
  EXPECT_THROW(manage::get_user_info(nullptr, Json::object()), velmo::TypeError);
  EXPECT_THROW(manage::get_user_info(record, {{"account", "username"}, {"email", 5}}),
               velmo::TypeError);
}

// run drives the coroutine to its result. An empty object already passes; only a null throws.
TEST(ManageSaml2, AnyDictionaryIsValid) {
  EXPECT_TRUE(velmo::testing::run(manage::validate_saml2(Json::object())));
  EXPECT_THROW(velmo::testing::run(manage::validate_saml2(nullptr)), velmo::TypeError);
}

// Origin 5 accepts any settings. Origins 0 and 6 have no validator and answer false. Origin 1
// throws TypeError on missing or non-text fields, and origin 4 throws InvalidValueError on missing
// ones.
TEST(ManageDispatch, KindsWithoutAClientOrWithBadSettings) {
  velmo::http::Request request("GET", "/", {}, "");
  using velmo::testing::run;
  EXPECT_TRUE(run(manage::validate_config(5, {{"anything", 1}}, request)));
  EXPECT_FALSE(run(manage::validate_config(0, Json::object(), request)));
  EXPECT_FALSE(run(manage::validate_config(6, Json::object(), request)));
  EXPECT_THROW(run(manage::validate_config(1, Json::object(), request)), velmo::TypeError);
  EXPECT_THROW(run(manage::validate_config(1, {{"idpUri", "http://idp"}, {"casCallbackDomain", 7}},
                                           request)),
               velmo::TypeError);
  EXPECT_THROW(run(manage::validate_config(2, nullptr, request)), velmo::TypeError);
  EXPECT_THROW(run(manage::validate_config(4, Json::object(), request)), velmo::InvalidValueError);
  // An unreachable directory is a false result, not an error.
  EXPECT_FALSE(
      run(manage::validate_config(3, {{"server_address", "ldap://127.0.0.1:1"}}, request)));

  // LDAP, SAML2 and unknown origins build no login address, whatever the settings say.
  for (const int origin : {3, 5, 0, 9}) {
    EXPECT_EQ(run(manage::login_url(request, origin, {{"authorize_url", "http://x"}})), "");
  }
  // A null setting for origin 3 still throws TypeError, even though no address would be built from
  // it.
  EXPECT_THROW(run(manage::login_url(request, 3, nullptr)), velmo::TypeError);
  EXPECT_THROW(run(manage::login_url(request, 1, Json::object())), velmo::TypeError);
  EXPECT_THROW(run(manage::login_url(request, 4, Json::object())), velmo::InvalidValueError);
  // The trailing slashes of idpUri are cut before "/login" is added. The service is the callback
  // with state=cas appended, percent-encoded as a whole.
  EXPECT_EQ(
      run(manage::login_url(
          request, 1, {{"idpUri", "https://idp/cas//"}, {"casCallbackDomain", "https://app/cb"}})),
      "https://idp/cas/login?service=https%3A%2F%2Fapp%2Fcb%3Fstate%3Dcas");
  // The "?" already ending authorize_url is not doubled. The state starts with oauth2_state_ plus
  // a part the test does not fix, so rfind at position 0 checks only the prefix.
  const std::string oauth2 = run(manage::login_url(
      request, 4, {{"authorize_url", "https://idp/auth?"}, {"client_id", "velmo"}}));
  EXPECT_EQ(
      oauth2.rfind("https://idp/auth?response_type=code&client_id=velmo&state=oauth2_state_", 0),
      0u)
      << oauth2;
}

// Each test runs on every database dialect with a fixed SECRET_KEY for the issued tokens.
class PlatformLoginTest : public velmo::testing::DialectTest {
 protected:
  void SetUp() override {
    // The key is saved before the base SetUp can skip, so TearDown always restores the value that
    // was there before.
    saved_key_ = velmo::settings().SECRET_KEY;
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    velmo::settings().SECRET_KEY = "platform-login-test-key";
    session_ = velmo::db::open_session();
  }
  void TearDown() override {
    session_.reset();
    velmo::settings().SECRET_KEY = saved_key_;
    DialectTest::TearDown();
  }

  // Runs the platform login to completion with an English translator on the fixture's session.
  velmo::security::Token login(std::int64_t origin, const Json& user_data) {
    return velmo::testing::run(manage::platform_login(*session_, trans_, origin, user_data));
  }
  // The table name is concatenated into the SQL, so only the fixed table names these tests use are
  // passed in.
  int count(const std::string& table) {
    int n = 0;
    session_->sql() << "SELECT COUNT(*) FROM " + table, soci::into(n);
    return n;
  }
  // The detail of the HttpError 400 that the login throws.
  std::string refusal(std::int64_t origin, const Json& user_data) {
    try {
      login(origin, user_data);
    } catch (const velmo::HttpError& e) {
      EXPECT_EQ(e.status(), 400);
      return e.detail().get<std::string>();
    }
    ADD_FAILURE() << "the login was not refused";
    return {};
  }
  // Inserts a host user directly, so no platform link exists for it. The account is also used as
  // the name.
  velmo::users::UserModel add_user(const std::string& account, std::optional<std::int64_t> oid,
                                   int status) {
    velmo::users::UserCreator creator;
    creator.account = account;
    creator.name = account;
    creator.oid = oid;
    creator.status = status;
    velmo::users::insert_user(*session_, creator);
    return *velmo::users::get_user_by_account(*session_, account);
  }

  velmo::i18n::Trans trans_{velmo::i18n::Language::kEnglish};
  std::unique_ptr<velmo::db::Session> session_;
  std::string saved_key_;
};

// A first login takes the account as the name and builds the email as account@sso.<origin
// name>.local. It gives status 1, oid 1 and workspace 1, and writes exactly one link. A later
// login changes neither the name nor the number of links. It returns token_data as platform_info
// only when the data carries some.
TEST_P(PlatformLoginTest, AFirstLoginCreatesTheUserAndOneLinkALaterOneNothing) {
  const auto token = login(2, {{"account", "carol"}});
  EXPECT_FALSE(token.access_token.empty());
  EXPECT_TRUE(token.platform_info.is_null());

  const auto user = velmo::users::get_user_by_account(*session_, "carol");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->name, "carol");
  EXPECT_EQ(user->email, "carol@sso.oidc.local");
  EXPECT_EQ(user->status, 1);
  EXPECT_EQ(user->oid, 1);
  EXPECT_EQ(user->origin, 2);
  EXPECT_EQ(velmo::users::get_user_workspaces(*session_, user->id), std::vector<std::int64_t>{1});
  const auto link = velmo::users::get_user_platform(*session_, 2, "carol");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->uid, user->id);

  const Json token_data = {{"access_token", "at"}, {"id_token", "it"}};
  const auto again =
      login(2, {{"account", "carol"}, {"name", "Other"}, {"token_data", token_data}});
  EXPECT_EQ(again.platform_info, token_data);
  EXPECT_EQ(count("sys_user_platform"), 1);
  EXPECT_EQ(velmo::users::get_user_by_account(*session_, "carol")->name, "carol");
}

// If 2^32+2 were cut to 32 bits it would equal origin 2 and reach carol's oidc link. It is refused
// instead, and so is its negative, and neither adds a user or a link.
TEST_P(PlatformLoginTest, AnOriginBeyondTheLinkColumnReachesNoOtherOriginsLink) {
  login(2, {{"account", "carol"}});
  const std::int64_t wrapping_onto_oidc = (std::int64_t{1} << 32) + 2;
  EXPECT_THROW(login(wrapping_onto_oidc, {{"account", "carol"}}), velmo::InvalidValueError);
  EXPECT_THROW(login(-wrapping_onto_oidc, {{"account", "nina"}}), velmo::InvalidValueError);
  EXPECT_EQ(count("sys_user_platform"), 1);
  EXPECT_FALSE(velmo::users::get_user_by_account(*session_, "nina").has_value());
}

// An empty name falls back to the account, and an empty email to the generated one. Origin 9 has
// no name, so its email carries "None" where the origin name would be.
TEST_P(PlatformLoginTest, NameAndEmailFallBackWhenEmpty) {
  login(4, {{"account", "dave"}, {"name", ""}, {"email", ""}});
  login(3, {{"account", "erin"}, {"name", "Erin E."}, {"email", "erin@corp.example"}});
  login(9, {{"account", "fred"}});
  const auto dave = velmo::users::get_user_by_account(*session_, "dave");
  EXPECT_EQ(dave->name, "dave");
  EXPECT_EQ(dave->email, "dave@sso.oauth2.local");
  const auto erin = velmo::users::get_user_by_account(*session_, "erin");
  EXPECT_EQ(erin->name, "Erin E.");
  EXPECT_EQ(erin->email, "erin@corp.example");
  EXPECT_EQ(velmo::users::get_user_by_account(*session_, "fred")->email, "fred@sso.None.local");
}

// A host user created without a link cannot be reached from any of the five origins. Each attempt
// is a 400, and no user or link is added.
TEST_P(PlatformLoginTest, AnExternalAccountNeverTakesOverAHostAccount) {
  const auto host_user = add_user("admin", 1, 1);
  const int users_before = count("sys_user");
  for (std::int64_t origin = 1; origin <= 5; ++origin) {
    EXPECT_EQ(refusal(origin, {{"account", "admin"}}), "The account admin already exists")
        << origin;
  }
  EXPECT_EQ(count("sys_user"), users_before);
  EXPECT_EQ(count("sys_user_platform"), 0);
  EXPECT_EQ(velmo::users::get_user_by_account(*session_, "admin")->id, host_user.id);
}

// The link, for origin 1 and account gina, points at user id 999999, which does not exist. The
// login is refused and no user is created for it.
TEST_P(PlatformLoginTest, ALinkFollowsOnlyTheUserItWasMadeFor) {
  // The linked user is gone.
  velmo::users::UserPlatformModel gone{0, 1, "gina", 999999};
  velmo::users::add_user_platform(*session_, gone);
  EXPECT_EQ(refusal(1, {{"account", "gina"}}), "Incorrect account or password");
  EXPECT_FALSE(velmo::users::get_user_by_account(*session_, "gina").has_value());

  // A host user of that account made afterwards is somebody else.
  add_user("gina", 1, 1);
  EXPECT_EQ(refusal(1, {{"account", "gina"}}), "Incorrect account or password");
}

// hank has both oid 0 and status 0, yet is refused for the workspace, so that check comes before
// the disabled check. A missing account is a 400, while a null or non-text account is a TypeError.
TEST_P(PlatformLoginTest, RefusalsInOrder) {
  const auto no_workspace = add_user("hank", 0, 0);
  const auto disabled = add_user("iris", 1, 0);
  velmo::users::UserPlatformModel hank{0, 3, "hank", no_workspace.id};
  velmo::users::UserPlatformModel iris{0, 3, "iris", disabled.id};
  velmo::users::add_user_platform(*session_, hank);
  velmo::users::add_user_platform(*session_, iris);

  EXPECT_EQ(refusal(3, {{"account", "hank"}}),
            "The account is not associated with any workspace, please contact the administrator!");
  EXPECT_EQ(refusal(3, {{"account", "iris"}}),
            "The account is disabled, please contact the administrator!");
  EXPECT_EQ(refusal(3, Json::object()), "The account must not be empty");
  EXPECT_THROW(login(3, nullptr), velmo::TypeError);
  EXPECT_THROW(login(3, {{"account", 5}}), velmo::TypeError);
}

TEST_P(PlatformLoginTest, LogoutReadsTheStoredSettingsOfTheOrigin) {
  velmo::http::Request request("POST", "/", {{"Accept-Language", "en"}}, "");
  // Wraps manage::logout with a schema carrying the given origin and token data.
  const auto logout = [&](int origin, std::optional<std::string> data) {
    velmo::users::LogoutSchema dto;
    dto.origin = origin;
    dto.data = std::move(data);
    return velmo::testing::run(manage::logout(*session_, request, dto));
  };
  // Without a schema, or with origin 0 even when data is present, there is no redirect. An origin
  // with no stored settings throws HttpError.
  EXPECT_EQ(velmo::testing::run(manage::logout(*session_, request, std::nullopt)), std::nullopt);
  EXPECT_EQ(logout(0, "ignored"), std::nullopt);
  EXPECT_THROW(logout(3, std::nullopt), velmo::HttpError);  // nothing stored

  // Stores the settings under the row whose id is the origin, named after that origin.
  const auto store = [&](int origin, const Json& config) {
    velmo::users::AuthenticationModel row;
    row.id = origin;
    row.name = *manage::get_origin_name(origin);
    row.config = config.dump();
    velmo::users::save_authentication(*session_, row);
  };
  // LDAP and SAML2 with stored settings still give no redirect address.
  store(3, {{"server_address", "ldap://127.0.0.1:1"}});
  store(5, Json::object());
  EXPECT_EQ(logout(3, "x"), std::nullopt);
  EXPECT_EQ(logout(5, std::nullopt), std::nullopt);

  // The CAS logout ignores the data, even when it is unparsable. Its service is the bare callback,
  // without state.
  store(1, {{"idpUri", "https://idp/cas"}, {"casCallbackDomain", "https://app/cb"}});
  EXPECT_EQ(logout(1, "[not even json"), "https://idp/cas/logout?service=https%3A%2F%2Fapp%2Fcb");

  // The token data is read before any client is built or any request is sent.
  store(4,
        {{"revoke_url", "http://127.0.0.1:1/revoke"}, {"logout_redirect_url", "https://app/bye"}});
  // For oauth2, data that is valid or invalid JSON but not an object throws InvalidValueError.
  // Origin 2 has nothing stored, so the same data gives HttpError there.
  for (const char* data : {"[1]", "null", "not json", "\"text\"", "3"}) {
    EXPECT_THROW(logout(4, data), velmo::InvalidValueError) << data;
    EXPECT_THROW(logout(2, data), velmo::HttpError) << data;  // nothing stored for 2
  }
  // Empty text and an empty object both lead to the stored logout_redirect_url.
  EXPECT_EQ(logout(4, ""), "https://app/bye");
  EXPECT_EQ(logout(4, "{}"), "https://app/bye");
}

VELMO_INSTANTIATE_DIALECTS(PlatformLoginTest);

}  // namespace
