/*
 * Encrypts UTF-8 texts with AES-CBC under two schemes that share one cipher routine, run_aes_cbc,
 * and one decryption path, decrypt_to_text, which strips strict PKCS#7 padding and insists on
 * UTF-8. The pass-phrase scheme turns the phrase into ISO 8859-1 bytes and derives a 32-byte key
 * with PBKDF2-HMAC-SHA1 over a random salt. It stores salt, IV, ciphertext and iteration count as
 * base64 fields of a JSON record or as one colon-joined text. The key-based scheme uses the key
 * bytes directly and may carry a random IV behind a fixed marker. Pass phrases and derived keys
 * live in SecretBytes, which wipes them when destroyed.
 */
#include "tavlen_velmo/cipherkit.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "host/errors.hpp"
#include "tavlen_velmo/codec/base64.hpp"
#include "tavlen_velmo/codec/utf8.hpp"

namespace tavlen_velmo::cipherkit {
namespace {

using codec::is_utf8;
using velmo::InvalidValueError;
using velmo::Json;
using velmo::RuntimeError;

// Prefix that marks a simple_aes_encrypt text as carrying its own 16-byte IV right behind it;
// decryption looks for it only at the very start of the decoded bytes.
constexpr std::string_view kMarker = "tavlen-aesiv-pre-";
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kIvSize = 16;

// ---- UTF-8 and ISO 8859-1 -------------------------------------------------

void require_utf8(std::string_view text, std::string_view what) {
  if (!is_utf8(text)) throw InvalidValueError(std::string(what) + " is not valid UTF-8");
}

// Bytes that should not linger in freed memory: pass phrases and keys.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  // Wipes the whole vector on destruction; a moved-from object holds an empty vector, so its wipe
  // covers zero bytes.
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  SecretBytes(SecretBytes&&) = default;
  // Copies are refused so that no second, unwiped buffer of the secret can come into being;
  // returning by value moves instead.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // Growing would leave copies behind in freed memory: reserve first.
  void reserve(std::size_t size) { bytes_.reserve(size); }
  void push_back(unsigned char byte) { bytes_.push_back(byte); }
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

// The pass phrase enters the key derivation as ISO 8859-1, one byte per
// character, so that every build derives the same key from the same text.
// The messages name no character: the pass phrase is secret.
SecretBytes latin1_pass_phrase(std::string_view key_string) {
  // Validity is checked first because the loop below reads the byte after a 0xC2 or 0xC3 lead
  // without a bounds check; in well-formed UTF-8 such a lead is always followed by a continuation
  // byte.
  if (!is_utf8(key_string)) throw InvalidValueError("the pass phrase is not valid UTF-8");
  SecretBytes bytes;
  bytes.reserve(key_string.size());
  for (std::size_t i = 0; i < key_string.size(); ++i) {
    const auto byte = static_cast<unsigned char>(key_string[i]);
    if (byte < 0x80) {
      bytes.push_back(byte);
    } else if (byte == 0xC2 || byte == 0xC3) {  // U+0080 to U+00FF
      // Rebuilds the code point from the two low bits of the lead and six bits of the
      // continuation: "é" is C3 A9, giving (0x03 << 6) | 0x29 = 0xE9.
      bytes.push_back(static_cast<unsigned char>(
          (byte & 0x03) << 6 | (static_cast<unsigned char>(key_string[++i]) & 0x3F)));
    } else {
      // Leads from 0xC4 up start code points above U+00FF; in valid UTF-8, continuation bytes and
      // 0xC0 or 0xC1 never appear here as leads.
      throw InvalidValueError(
          "the pass phrase holds a character above U+00FF, which ISO 8859-1 cannot encode");
    }
  }
  return bytes;
}

// ---- OpenSSL ----------------------------------------------------------------

std::string random_bytes(std::size_t count) {
  // These bytes end up in the output record as salt and IV, so an ordinary string holds them
  // rather than SecretBytes.
  std::string bytes(count, '\0');
  // RAND_bytes returns 1 only on success; the count must fit an int, which holds for the 16-byte
  // salt and IV drawn here.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw RuntimeError("the secure random source failed");
  }
  return bytes;
}

SecretBytes derive_key(const SecretBytes& password, std::string_view salt, int iterations) {
  // The key is KEY_LENGTH (32) bytes, so aes_cbc_for_key_size later picks AES-256 for it.
  SecretBytes key(SecureEncryption::KEY_LENGTH);
  // SHA-1 and the ISO 8859-1 pass-phrase bytes are part of the stored format: changing either
  // derives a different key, and existing records no longer decrypt.
  if (PKCS5_PBKDF2_HMAC(
          reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
          iterations, EVP_sha1(), static_cast<int>(key.size()), key.data()) != 1) {
    throw RuntimeError("the PBKDF2 key derivation failed");
  }
  return key;
}

// Deleter that frees the OpenSSL cipher context on every exit, including the throws in
// run_aes_cbc.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The key length alone selects the AES variant; any other length is an invalid value, which
// simple_aes_decrypt turns into returning its input unchanged.
const EVP_CIPHER* aes_cbc_for_key_size(std::size_t size) {
  switch (size) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      throw InvalidValueError("an AES key must be 16, 24 or 32 bytes, not " + std::to_string(size));
  }
}

void check_iv(std::string_view iv) {
  if (iv.size() != kIvSize) {
    throw InvalidValueError("the IV must be 16 bytes, not " + std::to_string(iv.size()));
  }
}

// Decryption runs with padding disabled, so the input must be whole blocks; an empty ciphertext is
// refused because PKCS#7 output always holds at least one block.
void check_ciphertext(std::string_view ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0) {
    throw InvalidValueError(
        "the ciphertext must be a whole number of 16-byte blocks, at least one");
  }
}

// Runs AES-CBC over `input` and appends the result to `out`. Padding is left to
// OpenSSL when encrypting; decryption keeps it, for strip_pkcs7 to check.
void run_aes_cbc(std::string_view key, std::string_view iv, std::string_view input, bool encrypt,
                 std::string& out) {
  // Key and IV are checked before any OpenSSL object is made, so bad lengths surface as
  // InvalidValueError rather than RuntimeError.
  const EVP_CIPHER* cipher = aes_cbc_for_key_size(key.size());
  check_iv(iv);
  const CipherContext context(EVP_CIPHER_CTX_new());
  if (!context ||
      EVP_CipherInit_ex2(context.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0,
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), encrypt ? 1 : 0) != 1) {
    throw RuntimeError("the AES cipher could not be set up");
  }
  const std::size_t start = out.size();
  // Room for one extra block: encryption with padding adds 1 to 16 bytes, so 20 input bytes become
  // 32. Bytes already in `out` before `start` are kept, which lets simple_aes_encrypt put marker
  // and IV first.
  out.resize(start + input.size() + kBlockSize);
  auto* cursor = reinterpret_cast<unsigned char*>(out.data() + start);
  // EVP counts in int; feed very long texts in slices.
  constexpr std::size_t kSlice = 1 << 30;
  // Each slice of at most 2^30 bytes fits an int; the context carries the CBC chaining state
  // between calls, so slicing gives the same output as one call.
  for (std::size_t offset = 0; offset < input.size(); offset += kSlice) {
    const std::size_t slice = std::min(kSlice, input.size() - offset);
    int written = 0;
    if (EVP_CipherUpdate(context.get(), cursor, &written,
                         reinterpret_cast<const unsigned char*>(input.data() + offset),
                         static_cast<int>(slice)) != 1) {
      throw RuntimeError("AES-CBC failed");
    }
    cursor += written;
  }
  int written = 0;
  // Encryption writes the last padded block here; decryption with padding off writes nothing, as
  // its input is whole blocks.
  if (EVP_CipherFinal_ex(context.get(), cursor, &written) != 1) {
    throw RuntimeError("AES-CBC failed");
  }
  cursor += written;
  // The size is measured from the start of the string, so bytes that were in `out` before this
  // call are counted too and the spare block room is trimmed.
  out.resize(static_cast<std::size_t>(cursor - reinterpret_cast<unsigned char*>(out.data())));
}

[[noreturn]] void bad_padding() { throw InvalidValueError("invalid PKCS#7 padding"); }

// Strict PKCS#7: the last byte n lies in 1..16 and the last n bytes all equal n.
void strip_pkcs7(std::string& data) {
  // A block ending in 03 03 03 loses three bytes; one ending in 00, or in 11 (17), fails.
  if (data.empty()) bad_padding();
  const auto pad = static_cast<unsigned char>(data.back());
  // The pad > data.size() test keeps the iterator arithmetic below inside the string for inputs
  // shorter than the pad value.
  if (pad < 1 || pad > kBlockSize || pad > data.size()) bad_padding();
  const bool uniform = std::all_of(data.end() - pad, data.end(),
                                   [pad](char c) { return static_cast<unsigned char>(c) == pad; });
  if (!uniform) bad_padding();
  // Erased, not resized: GCC 12 at -O3 warns falsely on the growing branch of
  // resize(), which it cannot tell is never taken.
  data.erase(data.end() - pad, data.end());
}

// Decryption proper, shared by both schemes: AES-CBC, then the strict padding
// and UTF-8 checks, which are all that reveal a wrong key.
std::string decrypt_to_text(std::string_view key, std::string_view iv,
                            std::string_view ciphertext) {
  // decrypt_long_text has already checked the length, but simple_aes_decrypt reaches this point
  // without that check.
  check_ciphertext(ciphertext);
  std::string text;
  run_aes_cbc(key, iv, ciphertext, false, text);
  strip_pkcs7(text);
  require_utf8(text, "the decrypted text");
  return text;
}

// A view over the secret bytes that is valid only while `bytes` lives; callers pass it straight
// into the cipher call within the key's scope.
std::string_view as_chars(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- records ------------------------------------------------------------------

std::string decode_field(const Json& record, const char* name) {
  // base64_decode skips ASCII outside the alphabet, so line breaks in stored fields are tolerated;
  // non-ASCII input throws InvalidValueError.
  const auto field = record.find(name);
  if (field == record.end()) throw velmo::LookupError(std::string("missing '") + name + "'");
  if (!field->is_string()) throw velmo::TypeError(std::string("'") + name + "' is not a text");
  return codec::base64_decode(field->get_ref<const std::string&>());
}

int iteration_count(const Json& record) {
  const auto field = record.find("iterations");
  // A record without "iterations" uses the default count of 100000.
  if (field == record.end()) return static_cast<int>(SecureEncryption::PBKDF2_ITERATIONS);
  if (!field->is_number_integer()) throw velmo::TypeError("'iterations' is not an integer");
  // The JSON library keeps unsigned values apart; those beyond 63 bits are
  // simply too large.
  const std::int64_t count = field->is_number_unsigned() && field->get<std::uint64_t>() > INT64_MAX
                                 ? INT64_MAX
                                 : field->get<std::int64_t>();
  // 18446744073709551615 stored as unsigned is clamped to INT64_MAX and then refused here, as are
  // 0 and negative counts.
  if (count < 1 || count > MAX_PBKDF2_ITERATIONS) {
    throw InvalidValueError("the iteration count must lie between 1 and " +
                            std::to_string(MAX_PBKDF2_ITERATIONS));
  }
  // The range check above keeps the value within int.
  return static_cast<int>(count);
}

// A base-10 integer with an optional sign. Values beyond 64 bits saturate:
// they are integers all the same and are refused later as out of range.
std::int64_t parse_base10(std::string_view text) {
  // "-5" parses to -5 and "+7" to 7; range checks are left to iteration_count.
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Empty text, a lone sign such as "-" and any non-digit, spaces included, are rejected here.
    throw InvalidValueError("the iteration count is not a base-10 integer");
  }
  constexpr std::int64_t kCap = INT64_MAX;
  std::int64_t magnitude = 0;
  for (const char c : text) {
    const int digit = c - '0';
    // The test runs before multiplying, so "99999999999999999999" stops growing at INT64_MAX
    // instead of overflowing; iteration_count then refuses it as above MAX_PBKDF2_ITERATIONS.
    magnitude = magnitude > (kCap - digit) / 10 ? kCap : magnitude * 10 + digit;
  }
  return negative ? -magnitude : magnitude;
}

// At most `max_parts` parts: the last one holds the rest of the text, so that
// counting the parts of a huge input costs no more than finding a few.
std::vector<std::string_view> split(std::string_view text, char separator, std::size_t max_parts) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    // Once max_parts − 1 parts are taken, end becomes npos and the last part takes everything
    // left; with 5, "a:b:c:d:e:f" gives a, b, c, d and "e:f".
    const std::size_t end =
        parts.size() + 1 == max_parts ? std::string_view::npos : text.find(separator, start);
    // When end is npos, end − start is still usable as a length because substr clamps it to the
    // rest of the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

Json SecureEncryption::encrypt_long_text(std::string_view plaintext, std::string_view key_string) {
  // Pass phrase and plaintext are validated before any random bytes are drawn or a key is derived,
  // so bad input fails at once and unwrapped.
  const SecretBytes password = latin1_pass_phrase(key_string);
  require_utf8(plaintext, "the plaintext");
  const std::string salt = random_bytes(SALT_LENGTH);
  // Every call gets a fresh 16-byte salt, so the same pass phrase yields a different key and
  // ciphertext each time.
  const SecretBytes key = derive_key(password, salt, static_cast<int>(PBKDF2_ITERATIONS));
  const std::string iv = random_bytes(IV_LENGTH);
  std::string ciphertext;
  run_aes_cbc(as_chars(key), iv, plaintext, true, ciphertext);

  Json record = Json::object();
  record["ciphertext"] = codec::base64_encode(ciphertext);
  record["iv"] = codec::base64_encode(iv);
  record["salt"] = codec::base64_encode(salt);
  // Storing the count lets decryption read it from the record rather than the constant, so records
  // with any count up to MAX_PBKDF2_ITERATIONS still decrypt.
  record["iterations"] = PBKDF2_ITERATIONS;
  return record;
}

std::string SecureEncryption::decrypt_long_text(const Json& encrypted_data,
                                                std::string_view key_string) {
  // Checked outside the try, so this TypeError reaches the caller unwrapped.
  if (!encrypted_data.is_object()) throw velmo::TypeError("encrypted_data must be a dictionary");
  try {
    const std::string ciphertext = decode_field(encrypted_data, "ciphertext");
    const std::string iv = decode_field(encrypted_data, "iv");
    const std::string salt = decode_field(encrypted_data, "salt");
    const int iterations = iteration_count(encrypted_data);
    // Refuse malformed input before paying for the key derivation.
    check_iv(iv);
    check_ciphertext(ciphertext);
    // latin1_pass_phrase runs inside the try, so a phrase above U+00FF is also reported as
    // "Decryption failed".
    const SecretBytes key = derive_key(latin1_pass_phrase(key_string), salt, iterations);
    return decrypt_to_text(as_chars(key), iv, ciphertext);
  } catch (const std::exception& e) {
    // The original exception stays reachable through std::rethrow_if_nested.
    std::throw_with_nested(InvalidValueError(std::string("Decryption failed: ") + e.what()));
  }
}

std::string SecureEncryption::encrypt_to_single_string(std::string_view plaintext,
                                                       std::string_view key_string) {
  // Built on the record so both forms share salt, IV and count handling; the base64 alphabet holds
  // no ':', so the four fields split back unambiguously.
  const Json record = encrypt_long_text(plaintext, key_string);
  return record["salt"].get<std::string>() + ":" + record["iv"].get<std::string>() + ":" +
         record["ciphertext"].get<std::string>() + ":" +
         std::to_string(record["iterations"].get<std::int64_t>());
}

std::string SecureEncryption::decrypt_from_single_string(std::string_view encrypted_string,
                                                         std::string_view key_string) {
  // A fifth part, whatever its length, is already one too many.
  const std::vector<std::string_view> parts = split(encrypted_string, ':', 5);
  // Fewer than four parts, such as "a:b:c", or five or more are refused before any decoding.
  if (parts.size() != 4) throw InvalidValueError("Invalid encrypted string format");
  Json record = Json::object();
  record["salt"] = parts[0];
  record["iv"] = parts[1];
  record["ciphertext"] = parts[2];
  // parse_base10 runs before the try in decrypt_long_text, so its error is not wrapped; values it
  // saturated are then refused by iteration_count.
  record["iterations"] = parse_base10(parts[3]);
  return decrypt_long_text(record, key_string);
}

std::string SecureEncryption::simple_aes_decrypt(std::string_view encrypted_text,
                                                 std::string_view secret_key,
                                                 const std::optional<std::string>& iv) {
  // Outside the try, so this error is thrown rather than turned into returning the input.
  if (secret_key.empty()) throw InvalidValueError("secretKey is empty");
  try {
    // Non-base64 input throws InvalidValueError, which is caught below, and the input comes back
    // unchanged.
    const std::string data = codec::base64_decode(encrypted_text);
    std::string_view ciphertext = data;
    std::string_view text_iv;
    if (ciphertext.starts_with(kMarker)) {
      ciphertext.remove_prefix(kMarker.size());
      // Takes up to 16 bytes after the marker; a shorter remainder gives a short IV that check_iv
      // then refuses.
      text_iv = ciphertext.substr(0, kIvSize);
      ciphertext.remove_prefix(text_iv.size());
    }
    // An IV carried in the text wins over the caller's; the caller's is used only for unmarked
    // texts.
    const std::string_view effective_iv = !text_iv.empty() ? text_iv
                                          : iv             ? std::string_view(*iv)
                                                           : std::string_view();
    // Without any IV the first block cannot be recovered; a garbled text is
    // worse than the unchanged input.
    if (effective_iv.empty()) return std::string(encrypted_text);
    require_utf8(secret_key, "the key");
    // Only the caller's IV is checked for UTF-8; an embedded IV comes from get_random_string in
    // simple_aes_encrypt, which yields only letters and digits.
    if (text_iv.empty()) require_utf8(effective_iv, "the IV");
    return decrypt_to_text(secret_key, effective_iv, ciphertext);
  } catch (const InvalidValueError&) {
    return std::string(encrypted_text);
  } catch (const velmo::LookupError&) {
    return std::string(encrypted_text);
  } catch (const std::exception&) {
    std::throw_with_nested(RuntimeError("decrypt error，please check parameters"));
  }
}

std::string SecureEncryption::simple_aes_encrypt(std::string_view plain_text,
                                                 std::string_view secret_key,
                                                 const std::optional<std::string>& iv) {
  if (secret_key.empty()) throw InvalidValueError("secretKey is empty");
  try {
    // Unlike decryption, every failure from here on, a wrong key length included, is wrapped in
    // RuntimeError "AES encrypt error".
    require_utf8(secret_key, "the key");
    require_utf8(plain_text, "the plaintext");
    // An empty caller IV is treated like none: a random IV is drawn and carried behind the marker.
    const bool marked = !iv || iv->empty();
    // get_random_string yields 16 ASCII letters and digits, so the IV is 16 bytes and passes the
    // UTF-8 check; a caller's IV of another length fails in check_iv.
    const std::string iv_text = marked ? get_random_string(kIvSize) : *iv;
    require_utf8(iv_text, "the IV");
    std::string bytes;
    if (marked) {
      // The reservation equals the size run_aes_cbc resizes to, so appending the ciphertext after
      // marker and IV does not reallocate.
      bytes.reserve(kMarker.size() + kIvSize + plain_text.size() + kBlockSize);
      bytes.append(kMarker).append(iv_text);
    }
    run_aes_cbc(secret_key, iv_text, plain_text, true, bytes);
    // Standard padded base64, which base64_decode in simple_aes_decrypt reads back.
    return codec::base64_encode(bytes);
  } catch (const std::exception&) {
    std::throw_with_nested(RuntimeError("AES encrypt error"));
  }
}

std::string get_random_string(std::int64_t length) {
  // Zero and negative lengths give the empty text without touching the random source.
  if (length <= 0) return {};
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Bytes from 248 (4 * 62) up would favour the first eight characters; they
  // are dropped and drawn again, so every character has the same chance.
  constexpr unsigned kAcceptBelow = 256 / kAlphabet.size() * kAlphabet.size();
  const auto wanted = static_cast<std::size_t>(length);
  std::string result;
  result.reserve(wanted);
  std::array<unsigned char, 256> pool;
  while (result.size() < wanted) {
    const std::size_t missing = wanted - result.size();
    // Draws about 6% more bytes than still needed, to cover the roughly 3% that are rejected,
    // capped at the 256-byte pool; for 16 characters that is 16 + 1 + 1 = 18 bytes, and the loop
    // draws again if too few are accepted.
    const std::size_t draw = std::min(pool.size(), missing + missing / 16 + 1);
    if (RAND_bytes(pool.data(), static_cast<int>(draw)) != 1) {
      throw RuntimeError("the secure random source failed");
    }
    for (std::size_t i = 0; i < draw && result.size() < wanted; ++i) {
      // Accepted bytes 0 to 247 map evenly, four byte values per character: 0, 62, 124 and 186 all
      // give 'a'.
      if (pool[i] < kAcceptBelow) result += kAlphabet[pool[i] % kAlphabet.size()];
    }
  }
  // Wiped once at the end, because the pool held the bytes the result was built from.
  OPENSSL_cleanse(pool.data(), pool.size());
  return result;
}

}  // namespace tavlen_velmo::cipherkit
