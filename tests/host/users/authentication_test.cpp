// Stored identity-provider settings on both dialects, and the logout body.
#include "host/users/authentication.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "tests/host/support/db_fixture.hpp"

namespace velmo::users {
namespace {

// Runs once per dialect, each test on a fresh database set as the process-wide engine.
class AuthenticationTest : public velmo::testing::DialectTest {};

// A row is absent until saved. A config of std::nullopt reads back as an empty optional.
// create_time is passed as 0 and read back above 0, so saving sets it.
TEST_P(AuthenticationTest, SettingsAreKeptByOriginNumber) {
  auto session = db::open_session();
  EXPECT_FALSE(get_authentication(*session, 2).has_value());
  save_authentication(*session, {2, "oidc", R"({"metadata_url":"http://idp/x"})", true, 0});
  save_authentication(*session, {4, "oauth2", std::nullopt, false, 0});

  const auto oidc = get_authentication(*session, 2);
  ASSERT_TRUE(oidc.has_value());
  EXPECT_EQ(oidc->name, "oidc");
  EXPECT_EQ(oidc->config, R"({"metadata_url":"http://idp/x"})");
  EXPECT_TRUE(oidc->enable);
  EXPECT_GT(oidc->create_time, 0);

  const auto oauth2 = get_authentication(*session, 4);
  ASSERT_TRUE(oauth2.has_value());
  EXPECT_FALSE(oauth2->config.has_value());
  EXPECT_FALSE(oauth2->enable);
}

// A second save for origin 1 takes the new config and enable flag but keeps the create_time of the
// first save.
TEST_P(AuthenticationTest, SavingAgainReplacesTheRow) {
  auto session = db::open_session();
  save_authentication(*session, {1, "cas", R"({"idpUri":"a"})", false, 0});
  const auto created = get_authentication(*session, 1)->create_time;
  save_authentication(*session, {1, "cas", R"({"idpUri":"b"})", true, 0});
  const auto row = get_authentication(*session, 1);
  EXPECT_EQ(row->config, R"({"idpUri":"b"})");
  EXPECT_TRUE(row->enable);
  EXPECT_EQ(row->create_time, created);
}

VELMO_INSTANTIATE_DIALECTS(AuthenticationTest);

// A missing origin becomes 0, a null data becomes an empty optional, and unknown keys such as
// "other" are ignored.
TEST(LogoutSchema, ReadsOriginAndTokenData) {
  auto dto = LogoutSchema::from_json(Json{{"origin", 2}, {"data", R"({"id_token":"x"})"}});
  EXPECT_EQ(dto.origin, 2);
  EXPECT_EQ(dto.data, R"({"id_token":"x"})");
  dto = LogoutSchema::from_json(Json{{"origin", 4}, {"data", nullptr}, {"other", 1}});
  EXPECT_EQ(dto.origin, 4);
  EXPECT_FALSE(dto.data.has_value());
  dto = LogoutSchema::from_json(Json::object());
  EXPECT_EQ(dto.origin, 0);
}

TEST(LogoutSchema, RefusesBodiesOfTheWrongKind) {
  // A body that is not an object, an origin given as a string or a fraction, and a numeric data
  // are all refused with ValidationError.
  for (const Json& body : {Json::array(), Json("x"), Json{{"origin", "2"}}, Json{{"origin", 1.5}},
                           Json{{"data", 5}}}) {
    EXPECT_THROW(LogoutSchema::from_json(body), ValidationError) << body.dump();
  }
}

}  // namespace
}  // namespace velmo::users
