// Password hashing: the stored form, matching, and stored forms that must
// never match.
#include "host/security/passwords.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velmo::security {
namespace {

TEST(Passwords, StoredFormNamesSchemeIterationsSaltAndHash) {
  const std::string stored = hash_password("correct horse");
  const std::string prefix = "pbkdf2_sha256$" + std::to_string(kPasswordIterations) + "$";
  ASSERT_EQ(stored.rfind(prefix, 0), 0u) << stored;
  EXPECT_GE(kPasswordIterations, 200'000);
  const std::string rest = stored.substr(prefix.size());
  const auto dollar = rest.find('$');
  ASSERT_NE(dollar, std::string::npos);
  EXPECT_EQ(rest.substr(0, dollar).size(), 24u);   // 16 salt bytes in base64
  EXPECT_EQ(rest.substr(dollar + 1).size(), 44u);  // 32 hash bytes in base64
}

TEST(Passwords, TheSamePasswordGetsADifferentSaltEachTime) {
  const std::string a = hash_password("secret");
  const std::string b = hash_password("secret");
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_password("secret", a));
  EXPECT_TRUE(verify_password("secret", b));
}

TEST(Passwords, OnlyTheExactPasswordMatches) {
  const std::string stored = hash_password("Pässwort 1");
  EXPECT_TRUE(verify_password("Pässwort 1", stored));
  for (const char* other : {"pässwort 1", "Pässwort 1 ", "Pässwort", "", "Pässwort 2"}) {
    EXPECT_FALSE(verify_password(other, stored)) << other;
  }
  EXPECT_TRUE(verify_password("", hash_password("")));
}

TEST(Passwords, MalformedOrForeignStoredFormsNeverMatch) {
  const std::string good = hash_password("pw");
  const auto last = good.rfind('$');
  const std::string cases[] = {
      "",
      "pw",
      "md5$1$abc$def",
      "pbkdf2_sha256$0" + good.substr(good.find('$', 14)),
      "pbkdf2_sha256$-5" + good.substr(good.find('$', 14)),
      "pbkdf2_sha256$99999999999" + good.substr(good.find('$', 14)),
      "pbkdf2_sha256$x" + good.substr(good.find('$', 14)),
      good.substr(0, last) + "$",
      good.substr(0, last) + "$!!!!",
      good + "$extra",
  };
  for (const auto& stored : cases) EXPECT_FALSE(verify_password("pw", stored)) << stored;

  std::string tampered = good;  // another hash of the same length
  tampered[last + 5] = tampered[last + 5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify_password("pw", tampered));
}

TEST(Passwords, AStoredFormWithFewerIterationsStillVerifies) {
  // Computed elsewhere (PBKDF2-HMAC-SHA256, 1000 rounds): rows keep their own
  // count, so a change of the default does not lock anybody out.
  const std::string stored =
      "pbkdf2_sha256$1000$c2FsdHNhbHRzYWx0c2FsdA==$"
      "8nX7hwFEzIB8aPajJTYK8weHQc5Ngz0pFVAKvSu4jQA=";
  EXPECT_TRUE(verify_password("password", stored));
  EXPECT_FALSE(verify_password("Password", stored));
}

}  // namespace
}  // namespace velmo::security
