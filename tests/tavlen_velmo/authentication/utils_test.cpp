/*
 * Tests the one-time login state held in the host cache. generate_state makes a prefixed random
 * state. code_verifier_for and nonce_for read the secrets stored with that state without using it
 * up. consume_state or consume_login takes the state out, so any second use fails. The tests also
 * cover expiry, concurrent consumption and the cap on pending logins read from settings.
 */
#include "tavlen_velmo/authentication/utils.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "host/cache.hpp"
#include "host/settings.hpp"

namespace tavlen_velmo::authentication::utils {
namespace {

TEST(LoginState, UnguessableAndUsableOnce) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string state = generate_state("oidc_state");
    // rfind with start position 0 can only match at the very beginning, so a result of 0 means the
    // state starts with the prefix.
    ASSERT_EQ(state.rfind("oidc_state_", 0), 0u);
    // 32 random bytes are 256 bits, and at 6 bits per character that is 42.67, rounded up to 43
    // characters without padding.
    EXPECT_EQ(state.size(), std::string("oidc_state_").size() + 43);  // 256 bits, base64url
    // insert reports false for a value already in the set, so any repeated state among the 100
    // fails here.
    EXPECT_TRUE(seen.insert(state).second);
  }
  for (const auto& state : seen) {
    EXPECT_TRUE(consume_state(state));
    // The first consume removes the state, so the same string is refused the second time.
    EXPECT_FALSE(consume_state(state));
  }
  // Strings that were never issued are refused, whether empty or carrying the right prefix.
  EXPECT_FALSE(consume_state(""));
  EXPECT_FALSE(consume_state("oidc_state_made-up"));
}

TEST(LoginState, TheSecretsOfALoginAreKeptWithItsStateAndGoWithIt) {
  const std::string state = generate_state("oidc_state");
  const auto verifier = code_verifier_for(state);
  const auto nonce = nonce_for(state);
  // With the "oidc_state" prefix both secrets exist; the "oauth2_state" login below gets neither.
  ASSERT_TRUE(verifier && nonce);
  EXPECT_EQ(verifier->size(), 43u);  // RFC 7636: 43 to 128 unreserved characters
  EXPECT_EQ(verifier->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(*verifier, *nonce);
  // Reading the secrets again returns the same values and does not consume the state.
  EXPECT_EQ(code_verifier_for(state), verifier);
  EXPECT_EQ(nonce_for(state), nonce);
  // The RFC 7636 example.
  EXPECT_EQ(s256_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  const auto login = consume_login(state);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->code_verifier, verifier);
  EXPECT_EQ(login->nonce, nonce);
  // consume_login removes the state and its secrets together, so neither the state nor the
  // verifier can be read afterwards.
  EXPECT_FALSE(consume_login(state));
  EXPECT_FALSE(code_verifier_for(state));
  EXPECT_FALSE(nonce_for("oidc_state_made-up"));

  // A login whose address asked for no secret gives none back.
  const std::string plain = generate_state("oauth2_state");
  const auto plain_login = consume_login(plain);
  ASSERT_TRUE(plain_login);
  EXPECT_FALSE(plain_login->code_verifier);
  EXPECT_FALSE(plain_login->nonce);
}

TEST(LoginState, ExpiredStateIsRefusedAndGone) {
  const std::string state = generate_state("oauth2_state");
  // The state's own entry under the authentication cache namespace, overwritten here so that it
  // counts as expired.
  const velmo::cache::CacheKey key{"tavlen:authentication", "sso_state", state};
  velmo::cache::backend().put(key, 1);  // expired long ago
  EXPECT_FALSE(consume_state(state));
  // An expired state is refused and also deleted from the cache, not merely skipped.
  EXPECT_FALSE(velmo::cache::backend().get(key).has_value());
}

TEST(LoginState, RacingChecksUseAStateOnce) {
  const std::string state = generate_state("oidc_state");
  // Eight threads race on one state; the atomic counter must end at exactly 1.
  std::atomic<int> accepted = 0;
  std::vector<std::thread> checkers;
  for (int i = 0; i < 8; ++i)
    checkers.emplace_back([&] { accepted += consume_state(state) ? 1 : 0; });
  for (auto& checker : checkers) checker.join();
  EXPECT_EQ(accepted, 1);
}

// Beyond the cap the oldest pending states give way, so a flood of login
// starts takes bounded memory and a login started after it still works.
TEST(LoginState, BeyondTheCapTheOldestPendingStatesAreDropped) {
  // The cap is saved and restored around the generation, so later tests see the configured value
  // again.
  const std::size_t kept_cap = velmo::settings().SSO_PENDING_LOGINS;
  velmo::settings().SSO_PENDING_LOGINS = 3;
  std::vector<std::string> states;
  for (int i = 0; i < 5; ++i) states.push_back(generate_state("oauth2_state"));
  velmo::settings().SSO_PENDING_LOGINS = kept_cap;

  // With a cap of 3, the fourth and fifth states push out the first two, and the three newest stay
  // usable.
  const bool expected_usable[] = {false, false, true, true, true};
  for (std::size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(consume_state(states[i]), expected_usable[i]) << i;
    const velmo::cache::CacheKey key{"tavlen:authentication", "sso_state", states[i]};
    // After each check, no entry is left: it was either consumed or already dropped.
    EXPECT_FALSE(velmo::cache::backend().get(key).has_value()) << i;
  }
}

}  // namespace
}  // namespace tavlen_velmo::authentication::utils
