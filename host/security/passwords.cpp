/*
 * Hashes and checks passwords with PBKDF2-HMAC-SHA256 through OpenSSL, stored as four '$'-joined
 * fields. hash_password draws a salt, derives with the fixed iteration count and formats the
 * fields. verify_password turns a stored form back into numbers and bytes through parse and
 * unbase64, derives again with that salt, count and hash length, and compares in constant time. A
 * malformed form spends one dummy derivation, so a rejection costs about as long as a real check.
 */
#include "host/security/passwords.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "host/errors.hpp"

namespace velmo::security {
namespace {

constexpr std::string_view kScheme = "pbkdf2_sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// A stored form from elsewhere must not make one login cost minutes.
constexpr int kMaxIterations = 10'000'000;

using Bytes = std::vector<unsigned char>;

// The buffer holds 4 characters per started group of 3 bytes: 16 salt bytes give 24 characters, 32
// hash bytes give 44.
std::string base64(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<Bytes> unbase64(std::string_view text) {
  // Base64 of this form always comes in whole groups of 4 characters; anything else is refused
  // before decoding.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  Bytes out(3 * text.size() / 4);
  const int written =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = 0;
  // Example: a 24-character salt ending in "==" decodes to 18 bytes, and trimming 2 gives the 16
  // that were encoded.
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

// `length` sets the output size. verify passes the stored hash's length, so a stored hash of any
// non-empty length is compared in full.
Bytes derive(std::string_view password, const Bytes& salt, int iterations, std::size_t length) {
  Bytes key(length);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length), key.data()) != 1) {
    throw RuntimeError("password key derivation failed");
  }
  return key;
}

struct StoredForm {
  int iterations;
  Bytes salt;
  Bytes hash;
};

std::optional<StoredForm> parse(std::string_view stored) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits at every '$'. An extra '$' anywhere yields more than four parts, and the form is
  // refused.
  for (std::size_t at; (at = stored.find('$', start)) != std::string_view::npos; start = at + 1) {
    parts.push_back(stored.substr(start, at - start));
  }
  parts.push_back(stored.substr(start));
  if (parts.size() != 4 || parts[0] != kScheme) return std::nullopt;
  int iterations = 0;
  const auto [end, ec] =
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // from_chars must consume the whole field, so "260000x", " 5" or "+5" are refused, as are 0 and
  // counts above the cap.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 ||
      iterations > kMaxIterations) {
    return std::nullopt;
  }
  auto salt = unbase64(parts[2]);
  auto hash = unbase64(parts[3]);
  // An empty hash is refused: comparing zero bytes would match any password.
  if (!salt || !hash || hash->empty()) return std::nullopt;
  return StoredForm{iterations, std::move(*salt), std::move(*hash)};
}

}  // namespace

std::string hash_password(std::string_view password) {
  Bytes salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    throw RuntimeError("cannot draw a random salt");
  }
  const Bytes hash = derive(password, salt, kPasswordIterations, kHashBytes);
  return std::string(kScheme) + "$" + std::to_string(kPasswordIterations) + "$" + base64(salt) +
         "$" + base64(hash);
}

bool verify_password(std::string_view password, std::string_view stored) {
  const auto form = parse(stored);
  if (!form) {
    verify_password_dummy(password);
    return false;
  }
  const Bytes candidate = derive(password, form->salt, form->iterations, form->hash.size());
  // candidate was derived at the stored hash's length, so both buffers are the same size.
  return CRYPTO_memcmp(candidate.data(), form->hash.data(), candidate.size()) == 0;
}

void verify_password_dummy(std::string_view password) {
  // A fixed salt, built once (function-local static initialisation is thread-safe). Only the time
  // spent matters; the key is discarded.
  static const Bytes salt(kSaltBytes, 0x5a);
  derive(password, salt, kPasswordIterations, kHashBytes);
}

}  // namespace velmo::security
