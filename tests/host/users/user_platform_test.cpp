// External account links on both dialects.
#include "host/users/user_platform.hpp"

#include <gtest/gtest.h>

#include "tests/host/support/db_fixture.hpp"

namespace velmo::users {
namespace {

// Runs once per dialect on a fresh database.
class UserPlatformTest : public velmo::testing::DialectTest {};

TEST_P(UserPlatformTest, ALinkIsFoundByOriginAndExternalAccount) {
  auto session = db::open_session();
  // An id of 0 goes in, and add_user_platform writes the new row's id back into the model.
  UserPlatformModel link{0, 2, "alice@idp", 42};
  add_user_platform(*session, link);
  EXPECT_GT(link.id, 0);

  const auto found = get_user_platform(*session, 2, "alice@idp");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, link.id);
  EXPECT_EQ(found->origin, 2);
  EXPECT_EQ(found->platform_uid, "alice@idp");
  EXPECT_EQ(found->uid, 42);

  // The link is found only by its own origin and by the exact, case-sensitive external account.
  EXPECT_FALSE(get_user_platform(*session, 4, "alice@idp").has_value());
  EXPECT_FALSE(get_user_platform(*session, 2, "Alice@idp").has_value());
}

// Duplicate links are stored with rising ids, and the lookup answers the earlier one, whose uid is
// 7.
TEST_P(UserPlatformTest, OfSeveralLinksTheFirstWins) {
  auto session = db::open_session();
  UserPlatformModel first{0, 1, "bob", 7};
  UserPlatformModel second{0, 1, "bob", 8};
  add_user_platform(*session, first);
  add_user_platform(*session, second);
  EXPECT_GT(second.id, first.id);
  EXPECT_EQ(get_user_platform(*session, 1, "bob")->uid, 7);
}

TEST_P(UserPlatformTest, AnOpenTransactionKeepsTheLinkUntilCommit) {
  auto session = db::open_session();
  session->begin();
  UserPlatformModel link{0, 3, "carol", 9};
  add_user_platform(*session, link);
  // A second session cannot see the row written in the first session's open transaction.
  EXPECT_FALSE(get_user_platform(*db::open_session(), 3, "carol").has_value());
  session->commit();
  EXPECT_TRUE(get_user_platform(*db::open_session(), 3, "carol").has_value());
}

VELMO_INSTANTIATE_DIALECTS(UserPlatformTest);

}  // namespace
}  // namespace velmo::users
