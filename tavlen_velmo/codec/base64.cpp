/*
 * Converts bytes to and from base64, in the standard alphabet with padding and in the URL alphabet
 * without. Decoding goes through constexpr reverse tables and a QuantumDecoder, which packs 6-bit
 * values into 3-byte groups in a preallocated buffer. The standard decoder is lenient: it skips
 * ASCII outside the alphabet and stops at the padding that completes a quantum. The URL decoder
 * accepts only alphabet characters and optional, correct trailing padding. Malformed input throws
 * InvalidValueError with a reason.
 */
#include "tavlen_velmo/codec/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "host/errors.hpp"

namespace tavlen_velmo::codec {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// A marker above 63, so OR-ing four table lookups shows at once whether any character was outside
// the alphabet.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_decode_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_decode_table(kUrlAlphabet);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  // Five bytes give one whole group and a rest of 2, so 8 characters padded or 7 unpadded; the
  // string starts filled with '=', so padding needs no writes.
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '=');
  char* cursor = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < whole; ++i, in += 3) {
    const std::uint32_t group = in[0] << 16 | in[1] << 8 | in[2];
    *cursor++ = alphabet[group >> 18 & 0x3F];
    *cursor++ = alphabet[group >> 12 & 0x3F];
    *cursor++ = alphabet[group >> 6 & 0x3F];
    *cursor++ = alphabet[group & 0x3F];
  }
  if (rest == 0) return out;
  // Missing bytes count as zero; a rest of 1 yields two characters, a rest of 2 three.
  const std::uint32_t group = in[0] << 16 | (rest == 2 ? in[1] << 8 : 0);
  *cursor++ = alphabet[group >> 18 & 0x3F];
  *cursor++ = alphabet[group >> 12 & 0x3F];
  if (rest == 2) *cursor = alphabet[group >> 6 & 0x3F];
  return out;  // the rest of a padded quantum is already "="
}

// Accumulates 6-bit values and emits whole bytes; `count` says how many data
// characters of the current quantum of four have been seen.
class QuantumDecoder {
 public:
  // Worst-case size: three bytes per four characters plus room for a final partial quantum, so
  // emit never writes past the end; finish trims the spare bytes.
  explicit QuantumDecoder(std::size_t text_size) : out_(text_size / 4 * 3 + 3, '\0') {}

  void push(std::uint8_t value) {
    bits_ = bits_ << 6 | value;
    if (++count_ == 4) {
      emit(bits_);
      bits_ = 0;
      count_ = 0;
    }
  }

  // A whole quantum at once; only while no quantum is open.
  void push_quantum(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    // Calling this with a quantum open would mix its bits with the pending ones; base64_decode
    // calls it only when count() is 0.
    emit(std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d);
  }

  int count() const { return count_; }

  // Emits the bytes of an incomplete last quantum of 2 or 3 characters; the
  // bits beyond the last whole byte are dropped.
  std::string finish() && {
    // Two characters hold 12 bits, whose top 8 form one byte; three hold 18 bits, which give two
    // bytes.
    if (count_ == 2) out_[size_++] = static_cast<char>(bits_ >> 4 & 0xFF);
    if (count_ == 3) {
      out_[size_++] = static_cast<char>(bits_ >> 10 & 0xFF);
      out_[size_++] = static_cast<char>(bits_ >> 2 & 0xFF);
    }
    out_.resize(size_);
    return std::move(out_);
  }

 private:
  void emit(std::uint32_t group) {
    out_[size_++] = static_cast<char>(group >> 16 & 0xFF);
    out_[size_++] = static_cast<char>(group >> 8 & 0xFF);
    out_[size_++] = static_cast<char>(group & 0xFF);
  }

  std::string out_;
  std::size_t size_ = 0;
  std::uint32_t bits_ = 0;
  int count_ = 0;
};

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  // Tests eight bytes at a time for a set high bit; memcpy avoids unaligned reads.
  for (std::uint64_t word; i + 8 <= text.size(); i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) > 0x7F) return false;
  }
  return true;
}

[[noreturn]] void fail(const char* reason) {
  throw velmo::InvalidValueError(std::string("Invalid base64 text: ") + reason);
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

std::string base64_decode(std::string_view text) {
  if (!is_ascii(text)) fail("only ASCII characters are allowed");
  QuantumDecoder decoder(text.size());
  int pads = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Ordinary text is whole quanta of alphabet characters: take them in one go.
    if (decoder.count() == 0 && text.size() - i >= 4) {
      const std::uint8_t a = kStandardTable[static_cast<unsigned char>(text[i])];
      const std::uint8_t b = kStandardTable[static_cast<unsigned char>(text[i + 1])];
      const std::uint8_t c = kStandardTable[static_cast<unsigned char>(text[i + 2])];
      const std::uint8_t d = kStandardTable[static_cast<unsigned char>(text[i + 3])];
      // Any lookup of 0xFF makes the OR at least 64, which sends the whole group to the
      // character-by-character path below.
      if ((a | b | c | d) < 64) {
        decoder.push_quantum(a, b, c, d);
        pads = 0;
        i += 3;
        continue;
      }
    }
    const char ch = text[i];
    // "QQ==" leaves two data characters open; the second '=' brings count plus pads to 4 and
    // returns the single byte 'A', ignoring anything after. A '=' seen with fewer than two data
    // characters open is skipped without being counted.
    if (ch == '=') {
      // Padding counts only after two data characters; once it fills the
      // quantum the data is over.
      if (decoder.count() >= 2 && decoder.count() + ++pads >= 4) return std::move(decoder).finish();
      continue;
    }
    const std::uint8_t value = kStandardTable[static_cast<unsigned char>(ch)];
    // Line breaks, spaces and other ASCII outside the alphabet are skipped.
    if (value == kNotInAlphabet) continue;
    pads = 0;
    decoder.push(value);
  }
  if (decoder.count() == 1) fail("the number of data characters is 1 more than a multiple of 4");
  // A quantum of 2 or 3 characters still open at the end lacked enough '='; correctly padded input
  // returned earlier.
  if (decoder.count() != 0) fail("incorrect padding");
  return std::move(decoder).finish();
}

std::string base64url_decode(std::string_view text) {
  std::string_view data = text;
  while (!data.empty() && data.back() == '=') data.remove_suffix(1);
  const std::size_t pads = text.size() - data.size();
  // Padding is optional, but when present it must be at most two characters and bring the text to
  // a multiple of 4: "QQ" and "QQ==" decode, "QQ=" does not.
  if (pads > 0 && (pads > 2 || text.size() % 4 != 0)) fail("incorrect padding");
  QuantumDecoder decoder(data.size());
  for (const char c : data) {
    const std::uint8_t value = kUrlTable[static_cast<unsigned char>(c)];
    if (value == kNotInAlphabet) fail("character outside the base64url alphabet");
    decoder.push(value);
  }
  if (decoder.count() == 1) fail("the number of data characters is 1 more than a multiple of 4");
  if (pads > 0 && decoder.count() + pads != 4) fail("incorrect padding");
  return std::move(decoder).finish();
}

}  // namespace tavlen_velmo::codec
