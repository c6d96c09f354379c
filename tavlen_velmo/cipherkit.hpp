// AES text encryption for callers outside the pack.
//
// Two schemes, both AES-CBC with PKCS#7 padding and without integrity check (a
// wrong key or altered data shows only as a padding or UTF-8 failure):
//  - pass-phrase based: a fresh random salt and IV per call, the AES-256 key
//    derived with PBKDF2-HMAC-SHA1 (100000 iterations) from the pass phrase
//    taken as ISO 8859-1; result as a record or as "salt:iv:ciphertext:count";
//  - key based: the UTF-8 bytes of a 16-, 24- or 32-byte key used directly,
//    with the caller's IV or a random one carried behind a marker.
// The formats are fixed: a text encrypted by one build decrypts in another.
//
// Texts are UTF-8 std::strings; plaintexts and keys that are not valid UTF-8
// are refused (as invalid values) rather than encrypted into something that
// could never be decrypted back to text. Nothing is kept between calls; every
// function may run on any thread at the same time. Nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"

namespace tavlen_velmo::cipherkit {

// Highest PBKDF2 iteration count accepted from an encrypted record: about a
// hundred times the count we write, still seconds of work. Anything above is
// refused rather than letting a forged record pin a thread for hours.
inline constexpr std::int64_t MAX_PBKDF2_ITERATIONS = 10'000'000;

// 针对固定字符串密钥和长文本的加密方案: static operations only, no state.
class SecureEncryption {
 public:
  SecureEncryption() = delete;

  static constexpr std::string_view DESCRIPTION = "针对固定字符串密钥和长文本的加密方案";

  static constexpr std::int64_t PBKDF2_ITERATIONS = 100000;
  static constexpr std::int64_t SALT_LENGTH = 16;
  static constexpr std::int64_t IV_LENGTH = 16;
  static constexpr std::int64_t KEY_LENGTH = 32;

  // Encrypts under a key derived from `key_string` with a fresh salt and IV.
  // Returns {"ciphertext", "iv", "salt"} (base64) and "iterations", in this order.
  // Throws velmo::InvalidValueError, unwrapped, when `key_string` holds a
  // character above U+00FF (or is not UTF-8) or `plaintext` is not UTF-8.
  static velmo::Json encrypt_long_text(std::string_view plaintext, std::string_view key_string);

  // Decrypts a record of encrypt_long_text. Base64 fields may hold line breaks
  // and other ASCII characters outside the alphabet; a missing "iterations"
  // means PBKDF2_ITERATIONS. Throws velmo::TypeError
  // "encrypted_data must be a dictionary" for a non-object, and
  // velmo::InvalidValueError "Decryption failed: {reason}" for every other
  // failure: missing or unusable fields, an iteration count outside 1 to
  // MAX_PBKDF2_ITERATIONS, a pass phrase outside ISO 8859-1, wrong padding,
  // invalid UTF-8 (which is how a wrong pass phrase shows).
  static std::string decrypt_long_text(const velmo::Json& encrypted_data,
                                       std::string_view key_string);

  // encrypt_long_text as one text: salt ":" iv ":" ciphertext ":" "100000".
  static std::string encrypt_to_single_string(std::string_view plaintext,
                                              std::string_view key_string);

  // Inverse of encrypt_to_single_string. Throws velmo::InvalidValueError
  // "Invalid encrypted string format" unless the text has exactly four ":"-
  // separated parts, a plain velmo::InvalidValueError when the fourth part is not
  // a base-10 integer, and otherwise fails as decrypt_long_text does.
  static std::string decrypt_from_single_string(std::string_view encrypted_string,
                                                std::string_view key_string);

  // Decrypts a text of simple_aes_encrypt. A marked text carries its own IV and
  // `iv` is then ignored; a text without marker needs the `iv` it was encrypted
  // with and is returned unchanged without one. Returns `encrypted_text`
  // unchanged whenever it does not decrypt (not base64, unusable key or IV
  // length, wrong padding, invalid UTF-8, hence also under a wrong key).
  // Throws velmo::InvalidValueError "secretKey is empty" for an empty key, and
  // velmo::RuntimeError "decrypt error，please check parameters" with the cause
  // nested for any other failure.
  static std::string simple_aes_decrypt(std::string_view encrypted_text,
                                        std::string_view secret_key,
                                        const std::optional<std::string>& iv = std::nullopt);

  // Encrypts with the UTF-8 bytes of `secret_key` (16, 24 or 32 bytes) as the
  // AES key. With a non-empty `iv` (16 bytes of UTF-8) the result is the base64
  // of the ciphertext alone, deterministic; otherwise a random IV of 16 letters
  // and digits is made and the base64 covers the marker "tavlen-aesiv-pre-",
  // that IV and the ciphertext. Throws velmo::InvalidValueError
  // "secretKey is empty" for an empty key, and velmo::RuntimeError
  // "AES encrypt error" with the cause nested for any other failure.
  static std::string simple_aes_encrypt(std::string_view plain_text, std::string_view secret_key,
                                        const std::optional<std::string>& iv = std::nullopt);
};

// `length` characters drawn independently and uniformly from a-z, A-Z and 0-9
// with a cryptographically secure random source (OpenSSL's, safe for concurrent
// use); the empty text for a length of zero or less. Throws velmo::RuntimeError
// if the source fails.
std::string get_random_string(std::int64_t length = 16);

}  // namespace tavlen_velmo::cipherkit
