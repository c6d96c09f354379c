// Access tokens: what a token carries, and every way a bearer header can fail
// (401, never echoing the token), against users in a real database.
#include "host/security/tokens.hpp"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "host/errors.hpp"
#include "host/settings.hpp"
#include "host/users/user.hpp"
#include "tests/host/support/db_fixture.hpp"

namespace velmo::security {
namespace {

using std::chrono::minutes;

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (i + 1 < bytes.size()) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string unbase64url(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
                                   : 63;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

Json payload_of(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  return Json::parse(unbase64url(token.substr(first + 1, second - first - 1)));
}

// Signs `claims` as it stands (no "exp" added) with any algorithm libjwt
// knows. libjwt is reached through the host library, which loaded it.
std::string sign_raw(const Json& claims, const char* algorithm, const std::string& key) {
  using New = int (*)(void**);
  using AddGrants = int (*)(void*, const char*);
  using StrAlg = int (*)(const char*);
  using SetAlg = int (*)(void*, int, const unsigned char*, int);
  using Encode = char* (*)(void*);
  using Free = void (*)(void*);
  const auto jwt_new = reinterpret_cast<New>(dlsym(RTLD_DEFAULT, "jwt_new"));
  const auto add = reinterpret_cast<AddGrants>(dlsym(RTLD_DEFAULT, "jwt_add_grants_json"));
  const auto str_alg = reinterpret_cast<StrAlg>(dlsym(RTLD_DEFAULT, "jwt_str_alg"));
  const auto set_alg = reinterpret_cast<SetAlg>(dlsym(RTLD_DEFAULT, "jwt_set_alg"));
  const auto encode = reinterpret_cast<Encode>(dlsym(RTLD_DEFAULT, "jwt_encode_str"));
  const auto jwt_free = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "jwt_free"));
  if (!jwt_new || !add || !str_alg || !set_alg || !encode || !jwt_free) {
    throw std::runtime_error("libjwt is not loaded");
  }
  void* jwt = nullptr;
  jwt_new(&jwt);
  add(jwt, claims.dump().c_str());
  set_alg(jwt, str_alg(algorithm), reinterpret_cast<const unsigned char*>(key.data()),
          static_cast<int>(key.size()));
  char* text = encode(jwt);
  std::string out(text);
  std::free(text);
  jwt_free(jwt);
  return out;
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TokensTest : public velmo::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    saved_key_ = settings().SECRET_KEY;
    settings().SECRET_KEY = "test-signing-key";
    auto session = db::open_session();
    users::UserCreator creator;
    creator.account = "alice";
    creator.name = "Alice";
    creator.oid = 1;
    creator.oid_list = {1};
    user_id_ = *users::insert_user(*session, creator);
  }

  void TearDown() override {
    session_.reset();
    settings().SECRET_KEY = saved_key_;
    DialectTest::TearDown();
  }

  // The session a request would hand over, opened only when asked for.
  std::function<db::Session&()> session_source() {
    return [this]() -> db::Session& {
      if (!session_) session_ = db::open_session();
      return *session_;
    };
  }
  std::unique_ptr<db::Session> session_;

  Json claims() {
    auto session = db::open_session();
    return users::get_user_by_id(*session, user_id_)->to_dict();
  }

  // The 401 detail of `header`, checking that it does not repeat the token.
  std::string refusal(const std::string& header) {
    try {
      authenticate_bearer(header, session_source());
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 401);
      const std::string detail = e.detail().get<std::string>();
      const auto token_at = header.find(' ');
      if (token_at != std::string::npos && header.size() > token_at + 8) {
        EXPECT_EQ(detail.find(header.substr(token_at + 1)), std::string::npos) << detail;
      }
      return detail;
    }
    ADD_FAILURE() << "accepted: " << header;
    return {};
  }

  std::string saved_key_;
  std::int64_t user_id_ = 0;
};

TEST_P(TokensTest, ATokenCarriesTheClaimsAndAnExpiryAndAuthenticates) {
  const long long before = now_seconds();
  const std::string token = create_access_token(claims(), minutes(30));
  const Json payload = payload_of(token);
  EXPECT_EQ(payload.at("id"), user_id_);
  EXPECT_EQ(payload.at("account"), "alice");
  EXPECT_EQ(payload.at("oid"), 1);
  EXPECT_GE(payload.at("exp").get<long long>(), before + 30 * 60);
  EXPECT_LE(payload.at("exp").get<long long>(), now_seconds() + 30 * 60);

  for (const std::string scheme : {"Bearer ", "bearer ", "BEARER  "}) {
    const CurrentUser user = authenticate_bearer(scheme + token, session_source());
    EXPECT_EQ(user.id, user_id_);
    EXPECT_EQ(user.account, "alice");
    EXPECT_EQ(user.name, "Alice");
    EXPECT_EQ(user.oid, 1);
    EXPECT_EQ(user.status, 1);
  }
}

TEST_P(TokensTest, ClaimsMustBeADictionary) {
  EXPECT_THROW(create_access_token(Json::array({1}), minutes(1)), TypeError);
}

TEST_P(TokensTest, ExpiredTokensAreRefused) {
  EXPECT_EQ(refusal("Bearer " + create_access_token(claims(), minutes(-1))), "Token has expired");
  Json stale = claims();
  stale["exp"] = now_seconds() - 1;
  EXPECT_EQ(refusal("Bearer " + sign_raw(stale, "HS256", "test-signing-key")), "Token has expired");
}

TEST_P(TokensTest, ForgedAndForeignTokensAreRefused) {
  Json good = claims();
  good["exp"] = now_seconds() + 600;
  const std::string valid = sign_raw(good, "HS256", "test-signing-key");
  ASSERT_EQ(authenticate_bearer("Bearer " + valid, session_source()).id, user_id_);

  // Another key.
  EXPECT_EQ(refusal("Bearer " + sign_raw(good, "HS256", "another-key")), "Invalid token");
  // Another algorithm under the same key.
  EXPECT_EQ(refusal("Bearer " + sign_raw(good, "HS512", "test-signing-key")), "Invalid token");
  // A header that names another algorithm over a signature that our own
  // algorithm and key would accept.
  const std::string hs512_header = base64url(R"({"alg":"HS512","typ":"JWT"})");
  const std::string hs512_payload =
      valid.substr(valid.find('.'), valid.rfind('.') - valid.find('.'));
  EXPECT_EQ(refusal("Bearer " + hs512_header + hs512_payload + "." +
                    base64url(hmac_sha256("test-signing-key", hs512_header + hs512_payload))),
            "Invalid token");
  // The payload changed after signing: another user's id.
  Json other = good;
  other["id"] = user_id_ + 1;
  const std::string header = valid.substr(0, valid.find('.'));
  const std::string signature = valid.substr(valid.rfind('.'));
  EXPECT_EQ(refusal("Bearer " + header + "." + base64url(other.dump()) + signature),
            "Invalid token");
  // "alg": "none", with and without a signature part.
  const std::string none_header = base64url(R"({"alg":"none","typ":"JWT"})");
  const std::string none_payload = base64url(good.dump());
  EXPECT_EQ(refusal("Bearer " + none_header + "." + none_payload + "."), "Invalid token");
  EXPECT_EQ(refusal("Bearer " + none_header + "." + none_payload + signature), "Invalid token");
}

TEST_P(TokensTest, TokensWithoutTheClaimsWeNeedAreRefused) {
  Json no_exp = claims();
  EXPECT_EQ(refusal("Bearer " + sign_raw(no_exp, "HS256", "test-signing-key")), "Invalid token");
  Json text_exp = claims();
  text_exp["exp"] = "tomorrow";
  EXPECT_EQ(refusal("Bearer " + sign_raw(text_exp, "HS256", "test-signing-key")), "Invalid token");
  Json no_id = claims();
  no_id.erase("id");
  EXPECT_EQ(refusal("Bearer " + create_access_token(no_id, minutes(5))), "Invalid token");
  Json text_id = claims();
  text_id["id"] = std::to_string(user_id_);
  EXPECT_EQ(refusal("Bearer " + create_access_token(text_id, minutes(5))), "Invalid token");
}

TEST_P(TokensTest, MalformedHeadersAreRefused) {
  const std::string token = create_access_token(claims(), minutes(5));
  const struct {
    std::string header;
    const char* reason;
  } cases[] = {
      {"", "Not authenticated"},
      {"   ", "Not authenticated"},
      {"Bearer", "Not authenticated"},
      {"Bearer ", "Not authenticated"},
      {token, "Not authenticated"},
      {"Basic " + token, "Not authenticated"},
      {"Bearertoken", "Not authenticated"},
      {"Bearer a.b.c", "Invalid token"},
      {"Bearer " + token + " extra", "Invalid token"},
      {"Bearer " + token.substr(0, token.size() - 3), "Invalid token"},
      {"Bearer " + std::string(9000, 'a'), "Invalid token"},
      {"Bearer not-a-jwt", "Invalid token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.substr(0, 40));
    EXPECT_EQ(refusal(c.header), c.reason);
  }
}

TEST_P(TokensTest, TheUserMustStillExistAndBeEnabled) {
  const std::string header = "Bearer " + create_access_token(claims(), minutes(5));
  // Read once through this connection first: what it keeps prepared for the
  // next request must not keep an old answer.
  EXPECT_EQ(authenticate_bearer(header, session_source()).id, user_id_);
  {
    auto session = db::open_session();
    session->sql() << "UPDATE sys_user SET status = 0 WHERE id = " + std::to_string(user_id_);
  }
  EXPECT_EQ(refusal(header), "User is disabled");
  {
    auto session = db::open_session();
    session->sql() << "DELETE FROM sys_user WHERE id = " + std::to_string(user_id_);
  }
  EXPECT_EQ(refusal(header), "User not found");
}

TEST(Token, DictionaryFormHoldsTheThreeFieldsInOrder) {
  Token token;
  token.access_token = "abc";
  EXPECT_EQ(token.to_json().dump(),
            R"({"access_token":"abc","token_type":"bearer","platform_info":null})");
  token.platform_info = Json{{"id_token", "x"}};
  EXPECT_EQ(token.to_json().at("platform_info").at("id_token"), "x");
}

VELMO_INSTANTIATE_DIALECTS(TokensTest);

}  // namespace
}  // namespace velmo::security
