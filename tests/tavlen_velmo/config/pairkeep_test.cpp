// The key-pair store on both dialects: creation and renewal of row 1, the key
// triple through the host cache, the private key encrypted at rest, and the
// failures callers can meet.
#include "tavlen_velmo/config/pairkeep.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/cache.hpp"
#include "host/db/engine.hpp"
#include "host/errors.hpp"
#include "host/log.hpp"
#include "host/settings.hpp"
#include "tests/host/support/db_fixture.hpp"
#include "tests/support/coro.hpp"

namespace tavlen_velmo::config::pairkeep {
namespace {

using velmo::testing::run;

constexpr const char* kCheckLine = "check rsa key pair in db\n";

struct StoredRow {
  std::string private_key;
  std::string public_key;
  std::string salt;
  long long create_time = 0;
  long long update_time = 0;
};

class PairkeepTest : public velmo::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    velmo::cache::backend().clear();
    velmo::settings().SECRET_KEY = "test-secret-of-this-installation";
  }
  void TearDown() override {
    velmo::cache::backend().clear();
    DialectTest::TearDown();
  }

  static std::optional<StoredRow> stored_row() {
    auto session = velmo::db::open_session();
    StoredRow row;
    session->sql() << "SELECT private_key, public_key, salt, create_time, update_time "
                      "FROM sys_rsa WHERE id = 1",
        soci::into(row.private_key), soci::into(row.public_key), soci::into(row.salt),
        soci::into(row.create_time), soci::into(row.update_time);
    if (!session->sql().got_data()) return std::nullopt;
    return row;
  }

  // What rsa_key_check printed.
  static std::string checked() {
    ::testing::internal::CaptureStdout();
    get_rsa_keypair().rsa_key_check();
    return ::testing::internal::GetCapturedStdout();
  }

  template <class Body>
  static std::string runtime_error_of(Body body) {
    try {
      body();
    } catch (const velmo::RuntimeError& e) {
      return e.what();
    }
    return "no runtime error";
  }
};

bool is_salt(const std::string& text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(),
                                          [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The SubjectPublicKeyInfo PEM of the public part of `private_pem`, and its size in bits.
std::pair<std::string, int> public_part(const std::string& private_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return {"unreadable private key", 0};
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(out.get(), key.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return {std::string(data, static_cast<std::size_t>(size)), EVP_PKEY_get_bits(key.get())};
}

TEST_P(PairkeepTest, FirstCheckCreatesThePairAndLaterChecksRenewOnlyTheSalt) {
  EXPECT_EQ(checked(), kCheckLine);
  const auto first = stored_row();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(is_salt(first->salt)) << first->salt;
  EXPECT_GT(first->create_time, 1'700'000'000'000);
  EXPECT_LE(first->create_time, first->update_time);

  // At rest the private key is neither PEM nor anything that reads as a key.
  EXPECT_EQ(first->private_key.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(first->public_key.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);

  EXPECT_EQ(checked(), kCheckLine);
  const auto second = stored_row();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->private_key, first->private_key);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_EQ(second->create_time, first->create_time);
  EXPECT_GE(second->update_time, first->update_time);
  EXPECT_TRUE(is_salt(second->salt));
  EXPECT_NE(second->salt, first->salt);
}

TEST_P(PairkeepTest, TheTripleIsThePrivateKeySaltAndItsOwnPublicKey) {
  checked();
  const auto row = stored_row();
  const auto [private_pem, salt, public_pem] = run(get_rsa_keypair().get_private_key());
  EXPECT_EQ(private_pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u) << "PKCS#1";
  EXPECT_EQ(salt, row->salt);
  EXPECT_EQ(public_pem, row->public_key);
  const auto [derived_public, bits] = public_part(private_pem);
  EXPECT_EQ(derived_public, public_pem);
  EXPECT_EQ(bits, 2048);
}

TEST_P(PairkeepTest, TheCacheServesEachFlagUntilItsCleanRuns) {
  checked();
  const std::string global_salt = std::get<1>(run(get_rsa_keypair().get_private_key("global")));

  checked();  // a direct check renews the row, not the entries
  EXPECT_EQ(std::get<1>(run(get_rsa_keypair().get_private_key("global"))), global_salt);
  const std::string other_salt = std::get<1>(run(get_rsa_keypair().get_private_key("other")));
  EXPECT_EQ(other_salt, stored_row()->salt);
  EXPECT_NE(other_salt, global_salt);

  velmo::LogCapture logs;
  ::testing::internal::CaptureStdout();
  run(clean_rsa_cache("global"));
  run(clean_rsa_cache(std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kCheckLine) + kCheckLine);
  const auto records = logs.records("tavlen_velmo.config.pairkeep");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "Velmo global rsa cache clean successfully.");
  EXPECT_EQ(records[0].level, spdlog::level::info);
  EXPECT_EQ(records[1].text, "Velmo None rsa cache clean successfully.");

  const std::string now_stored = stored_row()->salt;
  EXPECT_EQ(std::get<1>(run(get_rsa_keypair().get_private_key("global"))), now_stored);
  EXPECT_EQ(std::get<1>(run(get_rsa_keypair().get_private_key(std::nullopt))), now_stored);
  EXPECT_EQ(std::get<1>(run(get_rsa_keypair().get_private_key("other"))), other_salt);
}

TEST_P(PairkeepTest, AnOperationKeepsTheFlagItWasStartedWith) {
  checked();
  velmo::LogCapture logs;
  std::string flag = "first";
  auto clean = clean_rsa_cache(flag);
  auto read = get_rsa_keypair().get_private_key(flag);
  flag = "later";  // the caller's text changes before the operations run
  ::testing::internal::CaptureStdout();
  run(std::move(clean));
  ::testing::internal::GetCapturedStdout();
  run(std::move(read));
  const auto records = logs.records("tavlen_velmo.config.pairkeep");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "Velmo first rsa cache clean successfully.");
  EXPECT_TRUE(velmo::cache::backend().get({"tavlen:common", "rsa:private", "first"}).has_value());
  EXPECT_FALSE(velmo::cache::backend().get({"tavlen:common", "rsa:private", "later"}).has_value());
}

TEST_P(PairkeepTest, FailuresAreRuntimeErrorsWithTheirReason) {
  EXPECT_EQ(runtime_error_of([] { run(get_rsa_keypair().get_private_key()); }),
            "Database operation failed: RSA key not found in the database.");

  // No database at all: nothing is printed.
  velmo::db::set_engine(nullptr);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(runtime_error_of([] { get_rsa_keypair().rsa_key_check(); }),
            "Failed to get database session");
  EXPECT_EQ(runtime_error_of([] { run(get_rsa_keypair().get_private_key("fresh")); }),
            "Failed to get database session");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Rows written before the key was stored encrypted, or by another writer, hold
// the PEM itself.
TEST_P(PairkeepTest, APlainPemRowIsReadAsItIsAndKeptSo) {
  const auto [public_pem, private_pem, salt] = get_rsa_keypair().generate_rsa_keypair(1024);
  {
    auto session = velmo::db::open_session();
    session->sql() << "INSERT INTO sys_rsa (id, private_key, public_key, salt, create_time, "
                      "update_time) VALUES (1, :private_key, :public_key, :salt, 1, 1)",
        soci::use(private_pem, "private_key"), soci::use(public_pem, "public_key"),
        soci::use(salt, "salt");
  }
  EXPECT_EQ(run(get_rsa_keypair().get_private_key()),
            PrivateKeyTriple(private_pem, salt, public_pem));
  checked();
  EXPECT_EQ(stored_row()->private_key, private_pem);
  EXPECT_EQ(stored_row()->public_key, public_pem);
}

// A row that gives no key says why and what an operator can do, in the error
// and in the log, and no operation touches its keys.
TEST_P(PairkeepTest, ARowThatGivesNoKeySaysWhatToDoAndIsLeftAsItIs) {
  checked();
  const std::string sealed = stored_row()->private_key;
  const auto [public_pem, private_pem, salt] = get_rsa_keypair().generate_rsa_keypair(1024);
  const struct {
    const char* what;
    std::string secret_key;
    std::string private_key;
    std::vector<std::string> said;  // in the error and in the log line
  } cases[] = {
      {"another SECRET_KEY",
       "another-secret",
       sealed,
       {"cannot be decrypted", "SECRET_KEY", "restore", "delete the row", "new pair"}},
      {"an altered row",
       "test-secret-of-this-installation",
       "v1:" + sealed.substr(4),
       {"cannot be decrypted", "SECRET_KEY", "restore", "delete the row", "new pair"}},
      {"a PEM cut at its head",
       "test-secret-of-this-installation",
       private_pem.substr(1),
       {"neither a PEM", "delete the row", "new pair"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velmo::cache::backend().clear();
    velmo::settings().SECRET_KEY = c.secret_key;
    {
      auto session = velmo::db::open_session();
      session->sql() << "UPDATE sys_rsa SET private_key = :private_key WHERE id = 1",
          soci::use(c.private_key, "private_key");
    }
    velmo::LogCapture logs;
    const std::string error = runtime_error_of([] { run(get_rsa_keypair().get_private_key()); });
    EXPECT_TRUE(error.starts_with("Database operation failed: ")) << error;
    const auto records = logs.records("tavlen_velmo.config.pairkeep");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    for (const std::string& said : c.said) {
      EXPECT_NE(error.find(said), std::string::npos) << said << " in: " << error;
      EXPECT_NE(records[0].text.find(said), std::string::npos)
          << said << " in: " << records[0].text;
    }
    EXPECT_EQ(error.find(c.secret_key), std::string::npos);
    EXPECT_EQ(records[0].text.find(c.secret_key), std::string::npos);

    checked();
    EXPECT_EQ(stored_row()->private_key, c.private_key);
    EXPECT_EQ(runtime_error_of([] { run(get_rsa_keypair().get_private_key()); }), error);
  }
}

TEST_P(PairkeepTest, SimultaneousFirstChecksBothSucceedWithOnePair) {
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  ::testing::internal::CaptureStdout();
  for (std::size_t i = 0; i < failures.size(); ++i) {
    threads.emplace_back([&failures, i] {
      try {
        get_rsa_keypair().rsa_key_check();
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ::testing::internal::GetCapturedStdout();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  const auto [private_pem, salt, public_pem] = run(get_rsa_keypair().get_private_key());
  EXPECT_EQ(public_part(private_pem).first, public_pem);
}

TEST(RSAKeyPair, GeneratesPublicKeyFirstAndSaltsOfLettersAndDigits) {
  RSAKeyPair& pair = get_rsa_keypair();
  EXPECT_EQ(&pair, &RSAKeyPair::instance());
  const auto [public_pem, private_pem, salt] = pair.generate_rsa_keypair(1024);
  EXPECT_EQ(public_pem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  EXPECT_EQ(private_pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(public_part(private_pem), std::make_pair(public_pem, 1024));
  EXPECT_TRUE(is_salt(salt));
  EXPECT_EQ(pair.generate_salt(0), "");
  EXPECT_EQ(pair.generate_salt(200).size(), 200u);
}

VELMO_INSTANTIATE_DIALECTS(PairkeepTest);

}  // namespace
}  // namespace tavlen_velmo::config::pairkeep
