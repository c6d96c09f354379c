// Known answers come from an independent implementation, the openssl command
// line tool, run by the tests with fixed arguments: `openssl kdf ... PBKDF2` for
// the key derivation and `openssl enc -aes-*-cbc -K ... -iv ...` for the cipher,
// in both directions (its output decrypted by us, our output decrypted by it).
#include "tavlen_velmo/cipherkit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <exception>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "tavlen_velmo/codec/base64.hpp"

namespace {

using tavlen_velmo::cipherkit::get_random_string;
using tavlen_velmo::cipherkit::MAX_PBKDF2_ITERATIONS;
using tavlen_velmo::cipherkit::SecureEncryption;
using tavlen_velmo::codec::base64_decode;
using tavlen_velmo::codec::base64_encode;
using velmo::Json;

// ---- the openssl command line ---------------------------------------------------

// A file that lives as long as the object; for the inputs of openssl.
class TempFile {
 public:
  // mkstemp replaces the trailing XXXXXX of path_ in place, which works because data() gives a
  // writable buffer.
  explicit TempFile(const std::string& content) {
    path_ = testing::TempDir() + "cipherkit_XXXXXX";
    const int fd = mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    // A short write counts as failure. The descriptor is closed before the throw, so no descriptor
    // is left open.
    const bool written =
        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    if (!written) throw std::runtime_error("cannot write " + path_);
  }
  // Removes the file when the object goes out of scope, so every openssl input is cleaned up even
  // when a test fails.
  ~TempFile() { unlink(path_.c_str()); }
  // Copying is deleted so that two objects never unlink the same path.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs openssl with `arguments` (hex digits, names and temporary paths only)
// and returns its standard output; throws when it fails.
std::string openssl(const std::string& arguments) {
  // Standard error is discarded so that messages never mix into the parsed output; only the exit
  // status reports failure.
  const std::string command = "openssl " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  std::array<char, 4096> buffer;
  // Reads until fread returns 0, in 4096-byte chunks appended as they arrive.
  for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    output.append(buffer.data(), n);
  }
  // A nonzero exit status throws; the pipe is closed in either case.
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return output;
}

// Two lower-case digits per byte, high nibble first; for example byte e9 gives "e9". The cast to
// unsigned char keeps bytes of 0x80 and above from indexing with a negative value.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  return out;
}

// PBKDF2-HMAC-SHA1, 32 bytes, as lower-case hex.
std::string openssl_pbkdf2(const std::string& password_hex, const std::string& salt_hex,
                           long iterations) {
  // hexpass and hexsalt take the password and salt as hex, so bytes such as e9 pass through the
  // shell without quoting.
  std::string out = openssl("kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:" + password_hex +
                            " -kdfopt hexsalt:" + salt_hex +
                            " -kdfopt iter:" + std::to_string(iterations) + " PBKDF2");
  // Drops colons and newlines and lower-cases the digits, so the result is plain hex usable for -K
  // and comparable with hex().
  std::erase_if(out, [](char c) { return c == ':' || c == '\n'; });
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return std::tolower(c); });
  return out;
}

std::string cbc_name(const std::string& key_hex) {
  // The key size in bits is four per hex digit: 32 digits give "-aes-128-cbc", 48 give 192 and 64
  // give 256.
  return "-aes-" + std::to_string(key_hex.size() * 4) + "-cbc";
}

// AES-CBC with PKCS#7 padding (or none), base64 without line breaks.
std::string openssl_encrypt(const std::string& key_hex, const std::string& iv_hex,
                            const std::string& plaintext, bool pad = true) {
  // The plaintext goes through a file rather than the command line, so arbitrary bytes reach
  // openssl unchanged.
  const TempFile input(plaintext);
  // -nosalt with -K and -iv uses the given key and IV directly. -A keeps the base64 on one line.
  // -nopad requires whole 16-byte blocks and leaves their last bytes as given.
  std::string out =
      openssl("enc " + cbc_name(key_hex) + " -K " + key_hex + " -iv " + iv_hex + " -nosalt" +
              (pad ? "" : " -nopad") + " -base64 -A -in " + input.path());
  // Removes the trailing newline so the result compares equal to our single-line base64.
  std::erase(out, '\n');
  return out;
}

std::string openssl_decrypt(const std::string& key_hex, const std::string& iv_hex,
                            const std::string& ciphertext_base64) {
  const TempFile input(ciphertext_base64);
  // Mirrors openssl_encrypt with -d, so it takes single-line base64 and returns the raw plaintext
  // bytes.
  return openssl("enc -d " + cbc_name(key_hex) + " -K " + key_hex + " -iv " + iv_hex +
                 " -nosalt -base64 -A -in " + input.path());
}

// ---- helpers ----------------------------------------------------------------------

const std::string kSaltHex = "000102030405060708090a0b0c0d0e0f";
const std::string kIvHex = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

// Inverse of hex(); reads two digits at a time and so expects an even number of digits.
std::string unhex(const std::string& digits) {
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// A record as another build would write it, made entirely by openssl.
Json openssl_record(const std::string& plaintext, const std::string& password_hex,
                    std::optional<long> iterations) {
  // When no count is given, the key is still derived with 100000. Decryption of such a record
  // therefore only works if a missing field means 100000.
  const std::string key = openssl_pbkdf2(password_hex, kSaltHex, iterations.value_or(100000));
  Json record = Json::object();
  record["ciphertext"] = openssl_encrypt(key, kIvHex, plaintext);
  record["iv"] = base64_encode(unhex(kIvHex));
  record["salt"] = base64_encode(unhex(kSaltHex));
  // The field is written only when a count is given, which lets the Empty case test the default.
  if (iterations) record["iterations"] = *iterations;
  return record;
}

// The message of the failure `call` raises, which must be of kind E.
template <typename E, typename F>
std::string failure_of(F&& call) {
  // Returns the message only for an exception of type E. Any other type propagates and fails the
  // test by itself.
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  // The empty string returned after this makes a following starts_with check fail as well.
  ADD_FAILURE() << "no failure of the expected kind";
  return {};
}

template <typename F>
void expect_decryption_failed(F&& call) {
  EXPECT_TRUE(failure_of<velmo::InvalidValueError>(call).starts_with("Decryption failed: "));
}

// The runtime error's exact text and that it carries an invalid-value cause.
template <typename F>
void expect_runtime_error_with_cause(F&& call, const std::string& text) {
  // Requires a velmo::RuntimeError with exactly this text. rethrow_if_nested throws only if that
  // error wraps a nested exception, so a bare runtime error fails the EXPECT_THROW.
  try {
    call();
    ADD_FAILURE() << "no failure";
  } catch (const velmo::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), text);
    EXPECT_THROW(std::rethrow_if_nested(e), velmo::InvalidValueError);
  }
}

// Checks only ASCII letters and digits, unlike std::isalnum, whose answer depends on the locale.
bool is_alnum(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

const std::string kCafe = "caf\u00e9";                 // ISO 8859-1 bytes 63 61 66 e9
const std::string kCafeUtf8Bytes = "caf\u00c3\u00a9";  // its UTF-8 bytes, one character each
const std::string kChinese = "数据助手：加密测试 🔐 données";

// ---- pass-phrase scheme: known answers ------------------------------------------------

struct PassPhraseCase {
  std::string name;
  std::string plaintext;
  std::string pass_phrase;
  std::string password_hex;  // its ISO 8859-1 bytes
  std::optional<long> iterations;
  // Base64 length of the ciphertext: 24 characters for 16 bytes (one block), 44 for 32 and 64 for
  // 48.
  std::size_t ciphertext_chars;
};

class PassPhraseKnownAnswers : public testing::TestWithParam<PassPhraseCase> {};

TEST_P(PassPhraseKnownAnswers, DecryptsWhatOpensslEncrypted) {
  const PassPhraseCase& c = GetParam();
  const Json record = openssl_record(c.plaintext, c.password_hex, c.iterations);
  // Checks the expected length against openssl's output first, so that the same number then checks
  // our own output.
  EXPECT_EQ(record["ciphertext"].get<std::string>().size(), c.ciphertext_chars);
  EXPECT_EQ(SecureEncryption::decrypt_long_text(record, c.pass_phrase), c.plaintext);
}

TEST_P(PassPhraseKnownAnswers, OpensslDecryptsWhatWeEncrypted) {
  const PassPhraseCase& c = GetParam();
  const Json record = SecureEncryption::encrypt_long_text(c.plaintext, c.pass_phrase);

  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  // Compares the keys as a sequence, so both the set of fields and the order in which items()
  // yields them must match.
  EXPECT_EQ(keys, (std::vector<std::string>{"ciphertext", "iv", "salt", "iterations"}));
  EXPECT_EQ(record["iterations"], 100000);
  // 24 base64 characters hold 16 bytes: 16 bytes fill 6 groups of three bytes, which gives 24
  // characters with "==" padding.
  EXPECT_EQ(record["iv"].get<std::string>().size(), 24u);
  EXPECT_EQ(record["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(record["ciphertext"].get<std::string>().size(), c.ciphertext_chars);

  // The key is rederived by openssl from our stored salt, so our key derivation is checked
  // independently, not just round-tripped.
  const std::string key =
      openssl_pbkdf2(c.password_hex, hex(base64_decode(record["salt"].get<std::string>())), 100000);
  EXPECT_EQ(openssl_decrypt(key, hex(base64_decode(record["iv"].get<std::string>())),
                            record["ciphertext"].get<std::string>()),
            c.plaintext);
}

// Empty plaintext gives 16 bytes and so 24 characters. Sixteen characters give 32 bytes and 44
// characters. The name lambda turns each case's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassPhraseKnownAnswers,
    testing::Values(
        // One block for the empty text, two for 16 characters (the second all padding).
        PassPhraseCase{"Empty", "", "secret", "736563726574", std::nullopt, 24},
        PassPhraseCase{"SixteenChars", "0123456789abcdef", "secret", "736563726574", 100000, 44},
        PassPhraseCase{"ChineseAndEmoji", kChinese, "secret", "736563726574", 100000, 64},
        // One byte per character: "é" enters as e9, not as its UTF-8 bytes c3 a9 ...
        PassPhraseCase{"Latin1PassPhrase", "text", kCafe, "636166e9", 100000, 24},
        // ... and the text made of those two bytes as characters is another pass phrase.
        PassPhraseCase{"Utf8BytesAsPassPhrase", "text", kCafeUtf8Bytes, "636166c3a9", 100000, 24},
        PassPhraseCase{"EmptyPassPhrase", "text", "", "", 100000, 24}),
    [](const testing::TestParamInfo<PassPhraseCase>& info) { return info.param.name; });

TEST(PassPhraseScheme, DecryptsWithTheRecordsIterationCount) {
  // Each count differs from the default 100000. So once the field is removed, the key derived with
  // 100000 is wrong and decryption must fail.
  for (const long iterations : {1L, 1000L, 250000L}) {
    const Json record = openssl_record("counted", "736563726574", iterations);
    EXPECT_EQ(SecureEncryption::decrypt_long_text(record, "secret"), "counted") << iterations;
    Json defaulted = record;
    defaulted.erase("iterations");
    expect_decryption_failed([&] { SecureEncryption::decrypt_long_text(defaulted, "secret"); });
  }
}

TEST(PassPhraseScheme, LatinOneAndUtf8FormsOfAPassPhraseAreDifferentKeys) {
  // The key comes from the single byte e9 for "é". Only the pass phrase whose characters map to
  // those bytes opens it.
  const Json record = openssl_record("text", "636166e9", 100000);
  EXPECT_EQ(SecureEncryption::decrypt_long_text(record, kCafe), "text");
  expect_decryption_failed([&] { SecureEncryption::decrypt_long_text(record, kCafeUtf8Bytes); });
}

// ---- pass-phrase scheme: behaviour --------------------------------------------------------

TEST(PassPhraseScheme, EveryEncryptionIsFreshAndDecrypts) {
  const Json first = SecureEncryption::encrypt_long_text(kChinese, kCafe);
  const Json second = SecureEncryption::encrypt_long_text(kChinese, kCafe);
  // A new salt and IV for each call make every field differ, while both records still decrypt.
  for (const char* field : {"ciphertext", "iv", "salt"}) EXPECT_NE(first[field], second[field]);
  EXPECT_EQ(SecureEncryption::decrypt_long_text(first, kCafe), kChinese);
  EXPECT_EQ(SecureEncryption::decrypt_long_text(second, kCafe), kChinese);
}

TEST(PassPhraseScheme, RefusesPassPhrasesOutsideLatinOne) {
  // Encryption has no guard: the conversion failure reaches the caller as is.
  for (const std::string pass_phrase : {"pr\u20acis", "\U0001F511", "bad\xff"}) {
    const std::string message = failure_of<velmo::InvalidValueError>(
        [&] { SecureEncryption::encrypt_long_text("text", pass_phrase); });
    // Encryption must raise InvalidValueError without the decryption prefix, and its text must not
    // contain the pass phrase.
    EXPECT_FALSE(message.starts_with("Decryption failed")) << message;
    EXPECT_EQ(message.find(pass_phrase), std::string::npos) << "the message quotes the secret";
  }
  const Json record = SecureEncryption::encrypt_long_text("text", "secret");
  // The same conversion failure during decryption is reported with the "Decryption failed: "
  // prefix.
  expect_decryption_failed([&] { SecureEncryption::decrypt_long_text(record, "pr\u20acis"); });
}

TEST(PassPhraseScheme, RefusesPlaintextThatIsNotUtf8) {
  // The string ends partway through a two-byte UTF-8 sequence.
  EXPECT_THROW(SecureEncryption::encrypt_long_text("ab\xc3", "secret"), velmo::InvalidValueError);
  EXPECT_THROW(SecureEncryption::encrypt_long_text("\xed\xa0\x80", "secret"),
               velmo::InvalidValueError);  // a surrogate
}

TEST(PassPhraseScheme, RefusesRecordsThatAreNotDictionaries) {
  // Null, string, array and number each raise TypeError with this exact text.
  for (const Json& value : {Json(nullptr), Json("text"), Json::array({"a", "b"}), Json(1)}) {
    EXPECT_EQ(
        failure_of<velmo::TypeError>([&] { SecureEncryption::decrypt_long_text(value, "secret"); }),
        "encrypted_data must be a dictionary");
  }
}

TEST(PassPhraseScheme, UnusableRecordsFailInsideTheGuard) {
  const Json good = SecureEncryption::encrypt_long_text("text", "secret");
  std::vector<Json> bad;
  // For each base64 field, three variants: the field removed, a number instead of text, and text
  // containing a non-ASCII character.
  for (const char* field : {"ciphertext", "iv", "salt"}) {
    Json missing = good;
    missing.erase(field);
    bad.push_back(missing);
    Json not_text = good;
    not_text[field] = 12;
    bad.push_back(not_text);
    Json not_base64 = good;
    not_base64[field] = "ab\u00e9=";
    bad.push_back(not_base64);
  }
  // Iteration counts that are no integers, or below 1, or absurdly high.
  for (const Json& count : {Json(0), Json(-1), Json(MAX_PBKDF2_ITERATIONS + 1),
                            Json(std::uint64_t{18446744073709551615u}), Json("100000"),
                            Json(100000.0), Json(true), Json(nullptr)}) {
    Json record = good;
    record["iterations"] = count;
    bad.push_back(record);
  }
  Json short_iv = good;
  // A 15-byte IV, one short of a block.
  short_iv["iv"] = base64_encode("fifteen bytes!!");
  bad.push_back(short_iv);
  Json partial_block = good;
  // 17 bytes are not a whole number of 16-byte blocks.
  partial_block["ciphertext"] = base64_encode(std::string(17, 'x'));
  bad.push_back(partial_block);
  Json empty_ciphertext = good;
  empty_ciphertext["ciphertext"] = "";
  bad.push_back(empty_ciphertext);

  // Each bad record must fail as InvalidValueError with the decryption prefix, not as some other
  // exception type.
  for (const Json& record : bad) {
    SCOPED_TRACE(record.dump());
    expect_decryption_failed([&] { SecureEncryption::decrypt_long_text(record, "secret"); });
  }
}

// Each bound of the iteration count, met with an IV one byte short: within the
// bounds the count is accepted and the IV is what fails; past them, the count.
TEST(PassPhraseScheme, TheErrorNamesTheCountOnlyOutsideItsBounds) {
  const struct {
    std::int64_t iterations;
    const char* named;
  } cases[] = {
      {MAX_PBKDF2_ITERATIONS, "IV"},
      {MAX_PBKDF2_ITERATIONS + 1, "iteration count"},
      {1, "IV"},
      {0, "iteration count"},
  };
  // The IV is fixed at 15 bytes for every case, so a count that passes its check leads to the IV
  // error instead.
  Json record = SecureEncryption::encrypt_long_text("text", "secret");
  record["iv"] = base64_encode("fifteen bytes!!");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iterations);
    record["iterations"] = c.iterations;
    const std::string message = failure_of<velmo::InvalidValueError>(
        [&] { SecureEncryption::decrypt_long_text(record, "secret"); });
    EXPECT_TRUE(message.starts_with("Decryption failed: ")) << message;
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
  }
}

TEST(PassPhraseScheme, WrongPassPhraseFails) {
  const Json record = SecureEncryption::encrypt_long_text(kChinese, "secret");
  // The two pass phrases differ only in the case of one letter.
  expect_decryption_failed([&] { SecureEncryption::decrypt_long_text(record, "Secret"); });
}

TEST(PassPhraseScheme, PaddingAndUtf8AreCheckedStrictly) {
  // Whole blocks encrypted without padding, so the block's end is what we chose.
  const std::string key = openssl_pbkdf2("736563726574", kSaltHex, 1);
  // Fourteen bytes of text plus two padding bytes of value 2.
  const std::string good_block = "fourteen bytes\x02\x02";
  // The fourth block ends in 0f, so fifteen bytes of 0f would be required, but the bytes before it
  // are 10.
  const std::string bad_blocks[] = {
      std::string("fifteen bytes!!\x00", 16),  // n = 0
      "fifteen bytes!!\x11",                   // n = 17
      "fourteen bytes\x03\x02",                // n = 2 but the bytes differ
      "\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x0f",
      "thirteen b\xff\xfe\xfd\x03\x03\x03",  // valid padding, invalid UTF-8
  };
  // Supplies the salt, IV and count 1 that match key; only the ciphertext is then replaced.
  Json record = openssl_record("", "736563726574", 1);
  record["ciphertext"] = openssl_encrypt(key, kIvHex, good_block, false);
  // Only the two padding bytes are removed from the decrypted block.
  EXPECT_EQ(SecureEncryption::decrypt_long_text(record, "secret"), "fourteen bytes");
  for (const std::string& block : bad_blocks) {
    record["ciphertext"] = openssl_encrypt(key, kIvHex, block, false);
    SCOPED_TRACE(hex(block));
    expect_decryption_failed([&] { SecureEncryption::decrypt_long_text(record, "secret"); });
  }
}

TEST(PassPhraseScheme, Base64FieldsMayHoldLineBreaks) {
  Json record = SecureEncryption::encrypt_long_text(kChinese, "secret");
  for (const char* field : {"ciphertext", "iv", "salt"}) {
    std::string text = record[field].get<std::string>();
    // Inserts a break every six characters of the growing text, alternating "\n" at 4, 16… with
    // "\r\n" at 10, 22….
    for (std::size_t at = 4; at < text.size(); at += 6) text.insert(at, at % 4 ? "\r\n" : "\n");
    // A leading space and a trailing newline as well; decryption must ignore all of this
    // whitespace.
    record[field] = " " + text + "\n";
  }
  EXPECT_EQ(SecureEncryption::decrypt_long_text(record, "secret"), kChinese);
}

// ---- single-string form ---------------------------------------------------------

TEST(SingleString, HasFourPartsEndingInTheCount) {
  const std::string text = SecureEncryption::encrypt_to_single_string("text", "secret");
  // Salt, IV and one-block ciphertext, each 22 characters plus "==" (16 bytes), then the count.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("[A-Za-z0-9+/]{22}==:[A-Za-z0-9+/]{22}==:[A-Za-z0-9+/]{22}==:100000")))
      << text;
}

TEST(SingleString, RoundTrips) {
  for (const std::string& pass_phrase :
       std::vector<std::string>{"", "secret", kCafe, std::string("\x00\x7f", 2)}) {
    for (const std::string& plaintext :
         std::vector<std::string>{"", "0123456789abcdef", "a:b:c", kChinese}) {
      EXPECT_EQ(
          SecureEncryption::decrypt_from_single_string(
              SecureEncryption::encrypt_to_single_string(plaintext, pass_phrase), pass_phrase),
          plaintext);
    }
  }
}

TEST(SingleString, DecryptsWhatOpensslEncrypted) {
  const Json record = openssl_record(kChinese, "636166e9", 100000);
  // Parts in the order salt, IV, ciphertext, count.
  const std::string text = record["salt"].get<std::string>() + ":" +
                           record["iv"].get<std::string>() + ":" +
                           record["ciphertext"].get<std::string>() + ":100000";
  EXPECT_EQ(SecureEncryption::decrypt_from_single_string(text, kCafe), kChinese);
  // Dropping the 7 characters ":100000" and appending ":+100000" shows that a leading plus sign is
  // accepted.
  EXPECT_EQ(SecureEncryption::decrypt_from_single_string(
                text.substr(0, text.size() - 7) + ":+100000", kCafe),
            kChinese);
}

TEST(SingleString, RefusesMalformedTexts) {
  const std::string good = SecureEncryption::encrypt_to_single_string("text", "secret");
  const std::size_t first = good.find(':');
  const std::size_t second = good.find(':', first + 1);
  const std::string salt = good.substr(0, first);
  const std::string iv = good.substr(first + 1, second - first - 1);
  const std::string rest = good.substr(second + 1);

  const std::string ciphertext = rest.substr(0, rest.find(':'));
  // No separator, three parts, five parts, six empty parts and 8 MiB of colons must all give the
  // format error, not a decryption error.
  for (const std::string& text :
       std::vector<std::string>{"", "abc", salt + ":" + iv + ":" + ciphertext, good + ":1",
                                ":::::", std::string(8 * 1024 * 1024, ':')}) {
    EXPECT_EQ(failure_of<velmo::InvalidValueError>(
                  [&] { SecureEncryption::decrypt_from_single_string(text, "secret"); }),
              "Invalid encrypted string format")
        << text.substr(0, 100);
  }

  // A fourth part that is no number fails in the number parsing, unprefixed.
  const std::string head = good.substr(0, good.rfind(':') + 1);
  // Texts that are not plain decimal integers must fail as InvalidValueError, but with neither the
  // decryption prefix nor the format message.
  for (const std::string count : {"", "abc", "1e5", "100 000", "0x10", "+-5", "-"}) {
    const std::string message = failure_of<velmo::InvalidValueError>(
        [&] { SecureEncryption::decrypt_from_single_string(head + count, "secret"); });
    EXPECT_FALSE(message.starts_with("Decryption failed")) << count;
    EXPECT_NE(message, "Invalid encrypted string format") << count;
  }

  // Numbers that are integers but unusable counts, and swapped salt and IV.
  for (const std::string count : {"0", "-5", "10000001", "99999999999999999999999999"}) {
    expect_decryption_failed(
        [&] { SecureEncryption::decrypt_from_single_string(head + count, "secret"); });
  }
  // Salt and IV are both 16 bytes, so the format is still valid and only decryption fails.
  expect_decryption_failed([&] {
    SecureEncryption::decrypt_from_single_string(iv + ":" + salt + ":" + rest, "secret");
  });
}

// ---- key-based scheme: known answers -----------------------------------------------------

struct KeyCase {
  std::string key;
  std::string iv;
  std::string plaintext;
  // Base64 length of the unmarked ciphertext.
  std::size_t chars;
};

class KeyKnownAnswers : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyKnownAnswers, PlainFormMatchesOpensslBothWays) {
  const KeyCase& c = GetParam();
  // With a given IV the output is deterministic and must equal openssl's byte for byte.
  const std::string ours = SecureEncryption::simple_aes_encrypt(c.plaintext, c.key, c.iv);
  EXPECT_EQ(ours, openssl_encrypt(hex(c.key), hex(c.iv), c.plaintext));
  EXPECT_EQ(ours.size(), c.chars);
  EXPECT_EQ(SecureEncryption::simple_aes_encrypt(c.plaintext, c.key, c.iv), ours);
  EXPECT_EQ(SecureEncryption::simple_aes_decrypt(ours, c.key, c.iv), c.plaintext);
}

TEST_P(KeyKnownAnswers, MarkedFormCarriesItsIv) {
  const KeyCase& c = GetParam();
  // Both an absent IV and an empty IV lead to the marked form with a fresh IV.
  for (const std::optional<std::string>& no_iv : {std::optional<std::string>(), {""}}) {
    const std::string ours = SecureEncryption::simple_aes_encrypt(c.plaintext, c.key, no_iv);
    // 17 marker bytes plus a 16-byte IV. For example, 16 ciphertext bytes become 49 bytes, which
    // is 68 characters, or 24 + 44.
    EXPECT_EQ(ours.size(), c.chars + 44);  // 33 more bytes under the base64
    const std::string bytes = base64_decode(ours);
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(bytes.substr(0, 17), "tavlen-aesiv-pre-");
    const std::string iv = bytes.substr(17, 16);
    EXPECT_TRUE(is_alnum(iv)) << iv;
    // Bytes 0 to 16 are the marker, 17 to 32 the IV, and the ciphertext starts at 33, which
    // openssl decrypts with that IV.
    EXPECT_EQ(openssl_decrypt(hex(c.key), hex(iv), base64_encode(bytes.substr(33))), c.plaintext);
    // The IV inside wins over any the caller gives.
    for (const std::optional<std::string>& given : {no_iv, {"ignored-iv-12345"}, {"short"}}) {
      EXPECT_EQ(SecureEncryption::simple_aes_decrypt(ours, c.key, given), c.plaintext);
    }
  }
}

TEST_P(KeyKnownAnswers, DecryptsOpensslsMarkedText) {
  const KeyCase& c = GetParam();
  // Builds the marked form by hand from openssl's output to show that the layout alone is enough.
  const std::string ciphertext = base64_decode(openssl_encrypt(hex(c.key), hex(c.iv), c.plaintext));
  const std::string marked = base64_encode("tavlen-aesiv-pre-" + c.iv + ciphertext);
  EXPECT_EQ(SecureEncryption::simple_aes_decrypt(marked, c.key), c.plaintext);
}

// Keys of 16, 24 and 32 bytes select AES-128, 192 and 256 by the same hex-length rule as cbc_name.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyKnownAnswers,
    testing::Values(KeyCase{"0123456789abcdef", "AAAABBBBCCCCDDDD", "", 24},
                    KeyCase{"0123456789abcdef", "AAAABBBBCCCCDDDD", "fifteen bytes!!", 24},
                    KeyCase{"0123456789abcdef", "AAAABBBBCCCCDDDD", "sixteen bytes!!!", 44},
                    KeyCase{"0123456789abcdef01234567", "iv-of-16-chars!!", kChinese, 64},
                    KeyCase{"0123456789abcdef0123456789abcdef", "Zyxwvutsrqponmlk", "🔐 émoji", 24},
                    // 16 bytes from 13 characters: the key is taken as UTF-8.
                    KeyCase{"clés-sécurité", "0000000000000000", "text", 24}));

// ---- key-based scheme: failures -------------------------------------------------------

const std::string kKey = "0123456789abcdef";

TEST(KeyScheme, EveryMarkedEncryptionIsFresh) {
  const std::string first = SecureEncryption::simple_aes_encrypt(kChinese, kKey);
  const std::string second = SecureEncryption::simple_aes_encrypt(kChinese, kKey);
  // The fresh IV in each marked result makes two encryptions of the same text differ.
  EXPECT_NE(first, second);
  EXPECT_EQ(SecureEncryption::simple_aes_decrypt(first, kKey), kChinese);
  EXPECT_EQ(SecureEncryption::simple_aes_decrypt(second, kKey), kChinese);
}

TEST(KeyScheme, EmptyKeyIsRefusedNotReturned) {
  EXPECT_EQ(failure_of<velmo::InvalidValueError>(
                [] { SecureEncryption::simple_aes_encrypt("text", ""); }),
            "secretKey is empty");
  // Decryption checks the key before anything else: "not base64!" would otherwise come back
  // unchanged, but with an empty key it throws.
  for (const std::optional<std::string>& iv :
       {std::optional<std::string>(), {"AAAABBBBCCCCDDDD"}}) {
    EXPECT_EQ(failure_of<velmo::InvalidValueError>(
                  [&] { SecureEncryption::simple_aes_decrypt("not base64!", "", iv); }),
              "secretKey is empty");
  }
}

TEST(KeyScheme, EncryptionFailuresBecomeRuntimeErrors) {
  struct Case {
    std::string key;
    std::optional<std::string> iv;
    std::string plaintext = "text";
  };
  const Case cases[] = {
      {"0123456789abcde", std::nullopt},            // 15 bytes
      {"0123456789abcdeé", std::nullopt},           // 16 characters, 17 bytes
      {"0123456789abcdef0", {"AAAABBBBCCCCDDDD"}},  // 17 bytes
      {kKey, {"AAAABBBBCCCCDDD"}},                  // 15-character IV
      {kKey, {"AAAABBBBCCCCDDDé"}},                 // 16 characters, 17 bytes
      {kKey, std::nullopt, "broken \xe2\x82"},      // plaintext not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.iv.value_or("(none)"));
    // Every bad key, IV or plaintext must surface as RuntimeError "AES encrypt error" wrapping the
    // InvalidValueError.
    expect_runtime_error_with_cause(
        [&] { SecureEncryption::simple_aes_encrypt(c.plaintext, c.key, c.iv); },
        "AES encrypt error");
  }
}

// Any failure in decryption returns the input text itself instead of throwing.
TEST(KeyScheme, WhatDoesNotDecryptIsReturnedUnchanged) {
  const std::string marked = SecureEncryption::simple_aes_encrypt("text", kKey);
  const std::string plain = SecureEncryption::simple_aes_encrypt("text", kKey, "AAAABBBBCCCCDDDD");
  // The 17-byte marker plus only 10 of the 16 IV bytes.
  const std::string marker_bytes = base64_decode(marked).substr(0, 17 + 10);
  struct Case {
    std::string text;
    std::string key;
    std::optional<std::string> iv;
  };
  const Case cases[] = {
      {"password", kKey, std::nullopt},  // not base64 of whole blocks
      {"password", kKey, {"AAAABBBBCCCCDDDD"}},
      {"hello world!", kKey, {"AAAABBBBCCCCDDDD"}},       // incorrect padding
      {"€uro", kKey, {"AAAABBBBCCCCDDDD"}},               // not ASCII
      {marked, "0123456789abcde", std::nullopt},          // 15-byte key
      {marked, "0123456789abcdeé", std::nullopt},         // 17-byte key
      {marked, "fedcba9876543210", std::nullopt},         // wrong key
      {plain, "fedcba9876543210", {"AAAABBBBCCCCDDDD"}},  // wrong key, deterministic
      {plain, kKey, {"AAAABBBBCCCCDDDX"}},                // wrong IV garbles the only block
      {plain, kKey, {"AAAABBBBCCCCDDD"}},                 // 15-character IV
      {plain, kKey, std::nullopt},                        // no marker and no IV
      {plain, kKey, {""}},
      {base64_encode(marker_bytes), kKey, std::nullopt},  // cut short after the marker
      {base64_encode(marker_bytes), kKey, {"AAAABBBBCCCCDDDD"}},
      {base64_encode("tavlen-aesiv-pre-"), kKey, {"AAAABBBBCCCCDDDD"}},  // nothing to decrypt
      {"", kKey, {"AAAABBBBCCCCDDDD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.key + " / " + c.iv.value_or("(none)"));
    // The output must be the exact input string in every case.
    EXPECT_EQ(SecureEncryption::simple_aes_decrypt(c.text, c.key, c.iv), c.text);
  }
}

TEST(KeyScheme, WorksFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and join happens before any slot is read.
  std::array<bool, 8> ok{};
  for (std::size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([t, &ok] {
      bool all = true;
      // 200 round trips per thread with distinct texts, all using the random-IV marked form.
      for (int i = 0; i < 200; ++i) {
        const std::string text = "thread " + std::to_string(t) + " round " + std::to_string(i);
        all = all && SecureEncryption::simple_aes_decrypt(
                         SecureEncryption::simple_aes_encrypt(text, kKey), kKey) == text;
      }
      ok[t] = all;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(std::all_of(ok.begin(), ok.end(), [](bool b) { return b; }));
}

// ---- random strings -------------------------------------------------------------------------

TEST(RandomString, LengthAndAlphabet) {
  EXPECT_EQ(get_random_string().size(), 16u);
  EXPECT_TRUE(is_alnum(get_random_string()));
  EXPECT_NE(get_random_string(), get_random_string());
  // The length argument has no 16-character cap: 1000 gives 1000 characters.
  EXPECT_EQ(get_random_string(1000).size(), 1000u);
  // Zero and negative lengths, down to INT64_MIN, give an empty string rather than an error.
  for (const std::int64_t length : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    EXPECT_EQ(get_random_string(length), "") << length;
  }
}

TEST(RandomString, EveryCharacterIsEquallyLikely) {
  // 4000 draws expected per character; a modulo bias would push the first
  // eight characters to about 4960. The bounds are over six standard
  // deviations wide, so a fair source practically never fails them.
  const std::string text = get_random_string(62 * 4000);
  ASSERT_TRUE(is_alnum(text));
  std::map<char, int> counts;
  for (const char c : text) ++counts[c];
  // Every one of the 62 ASCII letters and digits must appear at least once.
  EXPECT_EQ(counts.size(), 62u);
  for (const auto& [c, count] : counts) {
    EXPECT_GT(count, 3600) << c;
    EXPECT_LT(count, 4400) << c;
  }
}

}  // namespace
