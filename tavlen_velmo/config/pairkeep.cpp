/*
 * Keeps the system's single RSA key pair in row 1 of sys_rsa, with the private key sealed under
 * AES-256-GCM using a key derived from SECRET_KEY. rsa_key_check renews the row's salt, or
 * generates, seals and inserts a new pair when the row is absent. read_private_key loads the row
 * and opens the private key back into PEM text, and get_private_key serves that result through the
 * host cache keyed by the flag. clean_rsa_cache runs the check and then drops the cached entry, so
 * a later get_private_key reads the renewed salt. rsa_key_check and read_private_key each take
 * their own session and rewrap any failure as a RuntimeError prefixed with kDatabaseFailed.
 */
#include "tavlen_velmo/config/pairkeep.hpp"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>

#include <soci/soci.h>

#include "host/cache.hpp"
#include "host/db/error_text.hpp"
#include "host/errors.hpp"
#include "host/log.hpp"
#include "host/settings.hpp"
#include "tavlen_velmo/codec/base64.hpp"
#include "tavlen_velmo/config/model.hpp"
#include "tavlen_velmo/db.hpp"

namespace tavlen_velmo::config::pairkeep {
namespace {

using model::RsaModel;

constexpr const char* kDatabaseFailed = "Database operation failed: ";

constexpr const char* kSelectRow =
    "SELECT private_key, public_key, salt, create_time, update_time FROM sys_rsa WHERE id = 1";
constexpr const char* kRenewSalt =
    "UPDATE sys_rsa SET salt = :salt, update_time = :now WHERE id = 1";
// A check that lost the race against another first check keeps the other's
// pair: the conflict is no failure.
constexpr const char* kInsertRow =
    "INSERT INTO sys_rsa (id, private_key, public_key, salt, create_time, update_time) "
    "VALUES (1, :private_key, :public_key, :salt, :create_time, :update_time) "
    "ON CONFLICT (id) DO NOTHING";

// The stored private key: kStoredPrefix, then base64 of nonce, ciphertext and
// tag of AES-256-GCM. The key comes from SECRET_KEY through HKDF-SHA256 with
// kKeyInfo; the row it belongs to is the associated data, so a key copied
// into another row or table does not decrypt.
constexpr std::string_view kStoredPrefix = "v1:";
constexpr std::string_view kPemHead = "-----BEGIN ";
constexpr std::string_view kKeyInfo = "tavlen_velmo sys_rsa private_key v1";
constexpr std::string_view kAssociatedData = "sys_rsa:1";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kKeyBytes = 32;

std::int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// OpenSSL objects, freed by their own free function.
template <auto Free>
struct FreeWith {
  // Deleter that calls the given OpenSSL free function, so each Owned handle is released on every
  // path, including thrown errors.
  template <class T>
  void operator()(T* object) const {
    Free(object);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;
using CipherContext = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

std::string private_pem_pkcs1(EVP_PKEY* key) {
  // "type-specific" is the RSAPrivateKey structure of PKCS#1.
  Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> encoder(OSSL_ENCODER_CTX_new_for_pkey(
      key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr));
  unsigned char* data = nullptr;
  std::size_t size = 0;
  if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &data, &size) != 1) {
    throw velmo::RuntimeError("cannot export the RSA private key");
  }
  std::string pem(reinterpret_cast<const char*>(data), size);
  // The PEM buffer holds the private key, so it is wiped before being freed; only the std::string
  // copy remains.
  OPENSSL_clear_free(data, size);
  return pem;
}

std::string public_pem(EVP_PKEY* key) {
  Owned<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
    throw velmo::RuntimeError("cannot export the RSA public key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory and is copied before the BIO is freed at return.
  return std::string(data, static_cast<std::size_t>(size));
}

std::array<unsigned char, kKeyBytes> storage_key() {
  const std::string& secret = velmo::settings().SECRET_KEY;
  // Derived anew on every seal and open. An empty secret is refused rather than used as key
  // material.
  if (secret.empty()) throw velmo::RuntimeError("SECRET_KEY is not set");
  Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  std::string digest = "SHA256";
  std::string info(kKeyInfo);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  std::array<unsigned char, kKeyBytes> key{};
  if (!context || EVP_KDF_derive(context.get(), key.data(), key.size(), params) != 1) {
    throw velmo::RuntimeError("cannot derive the key-pair storage key");
  }
  return key;
}

std::string seal_private_key(const std::string& pem) {
  const auto key = storage_key();
  // Layout: 12 bytes of nonce, then the ciphertext, then the 16-byte tag. GCM ciphertext is as
  // long as the plaintext, so the tag lands at nonce + pem.size().
  std::string out(kNonceBytes + pem.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // A fresh random nonce for each seal, so sealing the same PEM twice gives different stored
  // texts.
  if (RAND_bytes(bytes, kNonceBytes) != 1) throw velmo::RuntimeError("cannot draw a nonce");
  const CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The first update passes no output buffer, which feeds the associated data. The final call
  // writes nothing for GCM, but it must run before the tag is taken.
  if (!context ||
      EVP_EncryptInit_ex2(context.get(), EVP_aes_256_gcm(), key.data(), bytes, nullptr) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &written,
                        reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                        static_cast<int>(kAssociatedData.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), bytes + kNonceBytes, &written,
                        reinterpret_cast<const unsigned char*>(pem.data()),
                        static_cast<int>(pem.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), bytes + kNonceBytes + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          bytes + kNonceBytes + pem.size()) != 1) {
    throw velmo::RuntimeError("cannot encrypt the private key");
  }
  // Base64 keeps the binary seal storable as text, and the prefix marks the format for
  // open_private_key.
  return std::string(kStoredPrefix) + codec::base64_encode(out);
}

// What happened to a row that gives no key, and what an operator can do
// about it; logged and answered alike.
constexpr const char* kUndecryptable =
    "the stored private key (sys_rsa row 1) cannot be decrypted with this SECRET_KEY: restore "
    "the SECRET_KEY it was stored under, or delete the row so that the next key check makes a "
    "new pair (what was encrypted for the old pair is then lost)";
constexpr const char* kNotAKey =
    "the stored private key (sys_rsa row 1) is neither a PEM nor a key this system encrypted: "
    "delete the row so that the next key check makes a new pair";

[[noreturn]] void unreadable_row(const char* reason) {
  velmo::get_logger("tavlen_velmo.config.pairkeep")->error(reason);
  throw velmo::RuntimeError(reason);
}

// A PEM is a row written before keys were stored encrypted, or by another
// writer: it is the key itself.
std::string open_private_key(std::string_view stored) {
  // A stored PEM is returned as it is, without any decryption.
  if (stored.starts_with(kPemHead)) return std::string(stored);
  if (!stored.starts_with(kStoredPrefix)) unreadable_row(kNotAKey);
  std::string sealed;
  try {
    sealed = codec::base64_decode(stored.substr(kStoredPrefix.size()));
  } catch (const velmo::InvalidValueError&) {
    unreadable_row(kUndecryptable);
  }
  // Fewer bytes than nonce plus tag cannot be a seal of anything.
  if (sealed.size() < kNonceBytes + kTagBytes) unreadable_row(kUndecryptable);
  const auto key = storage_key();
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  const std::size_t length = sealed.size() - kNonceBytes - kTagBytes;
  std::string pem(length, '\0');
  const CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The tag is set before the final call. The final call fails when the SECRET_KEY differs, the
  // bytes were altered or the associated data does not match, and all of these give the same
  // kUndecryptable error.
  const bool opened =
      context &&
      EVP_DecryptInit_ex2(context.get(), EVP_aes_256_gcm(), key.data(), bytes, nullptr) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &written,
                        reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                        static_cast<int>(kAssociatedData.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(pem.data()), &written,
                        bytes + kNonceBytes, static_cast<int>(length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                          bytes + kNonceBytes + length) == 1 &&
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(pem.data()) + written,
                          &final_written) == 1;
  if (!opened) unreadable_row(kUndecryptable);
  return pem;
}

std::unique_ptr<velmo::db::Session> take_session() {
  auto session = db::dynamic_get_session();
  if (!session) throw velmo::RuntimeError("Failed to get database session");
  return session;
}

std::optional<RsaModel> read_row(velmo::db::Session& session) {
  RsaModel row;
  session.sql() << kSelectRow, soci::into(row);
  // No row leaves got_data false; that case is nullopt, not an error.
  if (!session.sql().got_data()) return std::nullopt;
  return row;
}

// True when row 1 was there to renew.
bool renew_salt(velmo::db::Session& session, const std::string& salt) {
  const long long now = epoch_ms();
  soci::statement update =
      (session.sql().prepare << kRenewSalt, soci::use(salt, "salt"), soci::use(now, "now"));
  update.execute(true);
  // Zero affected rows means row 1 does not exist and a pair must be made.
  return update.get_affected_rows() > 0;
}

void insert_row(velmo::db::Session& session, const RsaModel& row) {
  session.sql() << kInsertRow, soci::use(row);
}

// No flag maps to the fixed key "None", so every caller without a flag shares one cache entry.
std::string cache_key(const std::optional<std::string>& flag) { return flag.value_or("None"); }

PrivateKeyTriple read_private_key() {
  auto session = take_session();
  try {
    auto row = read_row(*session);
    session.reset();
    // This error and any kNotAKey or kUndecryptable error from open_private_key are caught below.
    // The caller receives all of them as a RuntimeError carrying the kDatabaseFailed prefix.
    if (!row) throw velmo::InvalidValueError("RSA key not found in the database.");
    // Fields in PrivateKeyTriple order: private PEM, salt, public PEM.
    return {open_private_key(row->private_key), row->salt, row->public_key};
  } catch (const std::exception& error) {
    session.reset();
    throw velmo::RuntimeError(kDatabaseFailed + velmo::db::describe_error(error));
  }
}

}  // namespace

RSAKeyPair& RSAKeyPair::instance() {
  // Function-local static: built once on first use, with thread-safe initialisation.
  static RSAKeyPair _instance;
  return _instance;
}

RSAKeyPair& get_rsa_keypair() { return RSAKeyPair::instance(); }

GeneratedKeyPair RSAKeyPair::generate_rsa_keypair(int key_size) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(key_size > 0 ? EVP_RSA_gen(static_cast<unsigned>(key_size))
                                                  : nullptr);
  // A size of zero or less never reaches OpenSSL and fails here, just as a refused generation
  // does.
  if (!key)
    throw velmo::RuntimeError("cannot generate an RSA key of " + std::to_string(key_size) +
                              " bits");
  std::string private_text = private_pem_pkcs1(key.get());
  std::string public_text = public_pem(key.get());
  return {std::move(public_text), std::move(private_text), generate_salt()};
}

std::string RSAKeyPair::generate_salt(int length) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Bytes from 248 up are drawn again: 248 is the largest multiple of 62
  // below 256, so every character stays equally likely.
  constexpr unsigned kUnbiasedBound = 248;
  std::string salt;
  while (salt.size() < static_cast<std::size_t>(std::max(length, 0))) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) throw velmo::RuntimeError("cannot draw a salt");
    // Bytes of 248 and above are drawn again. Example: byte 70 gives 70 % 62 = 8, the character
    // 'i'. A length of zero or less returns an empty salt.
    if (byte < kUnbiasedBound) salt.push_back(kAlphabet[byte % kAlphabet.size()]);
  }
  return salt;
}

void RSAKeyPair::rsa_key_check() {
  auto session = take_session();
  try {
    // Each check tries to renew the salt first, with a new value. Only when no row exists are a
    // pair and its own salt generated.
    if (!renew_salt(*session, generate_salt())) {
      auto [public_text, private_text, salt] = generate_rsa_keypair();
      RsaModel row;
      row.private_key = seal_private_key(private_text);
      row.public_key = std::move(public_text);
      row.salt = std::move(salt);
      row.create_time = epoch_ms();
      row.update_time = epoch_ms();
      // ON CONFLICT DO NOTHING means a concurrent first check that inserted first keeps its pair,
      // and this generated pair is discarded.
      insert_row(*session, row);
    }
    session.reset();
  } catch (const std::exception& error) {
    session.reset();
    throw velmo::RuntimeError(kDatabaseFailed + velmo::db::describe_error(error));
  }
  std::cout << "check rsa key pair in db" << std::endl;
}

boost::asio::awaitable<PrivateKeyTriple> RSAKeyPair::get_private_key(
    std::optional<std::string> flag) {
  // A hit returns the cached triple without touching the database; a miss calls read_private_key.
  co_return velmo::cache::cached(cache_name_space, cache_name, cache_key(flag), read_private_key);
}

boost::asio::awaitable<void> clean_rsa_cache(std::optional<std::string> flag) {
  // The check renews the salt in the row. Without the clear below, cached readers would keep the
  // old salt.
  get_rsa_keypair().rsa_key_check();
  velmo::get_logger("tavlen_velmo.config.pairkeep")
      ->info("Velmo " + cache_key(flag) + " rsa cache clean successfully.");
  // Only the entry for this flag is dropped; entries cached under other flags stay.
  velmo::cache::clear_cache(cache_name_space, cache_name, cache_key(flag));
  co_return;
}

}  // namespace tavlen_velmo::config::pairkeep
