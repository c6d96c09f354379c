#include "tavlen_velmo/authentication/utils.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "host/cache.hpp"

namespace tavlen_velmo::authentication::utils {
namespace {

TEST(LoginState, UnguessableAndUsableOnce) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string state = generate_state("oidc_state");
    ASSERT_EQ(state.rfind("oidc_state_", 0), 0u);
    EXPECT_EQ(state.size(), std::string("oidc_state_").size() + 43);  // 256 bits, base64url
    EXPECT_TRUE(seen.insert(state).second);
  }
  for (const auto& state : seen) {
    EXPECT_TRUE(consume_state(state));
    EXPECT_FALSE(consume_state(state));
  }
  EXPECT_FALSE(consume_state(""));
  EXPECT_FALSE(consume_state("oidc_state_made-up"));
}

TEST(LoginState, ExpiredStateIsRefusedAndGone) {
  const std::string state = generate_state("oauth2_state");
  const velmo::cache::CacheKey key{"tavlen:authentication", "sso_state", state};
  velmo::cache::backend().put(key, 1);  // expired long ago
  EXPECT_FALSE(consume_state(state));
  EXPECT_FALSE(velmo::cache::backend().get(key).has_value());
}

TEST(LoginState, RacingChecksUseAStateOnce) {
  const std::string state = generate_state("oidc_state");
  std::atomic<int> accepted = 0;
  std::vector<std::thread> checkers;
  for (int i = 0; i < 8; ++i)
    checkers.emplace_back([&] { accepted += consume_state(state) ? 1 : 0; });
  for (auto& checker : checkers) checker.join();
  EXPECT_EQ(accepted, 1);
}

}  // namespace
}  // namespace tavlen_velmo::authentication::utils
