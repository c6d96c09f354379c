#include "tavlen_velmo/codec/base64.hpp"

#include <array>
#include <cstdint>

#include "host/errors.hpp"

namespace tavlen_velmo::codec {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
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
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[group >> 18 & 0x3F];
    out += alphabet[group >> 12 & 0x3F];
    out += alphabet[group >> 6 & 0x3F];
    out += alphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
  if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out += alphabet[group >> 18 & 0x3F];
  out += alphabet[group >> 12 & 0x3F];
  if (rest == 2) out += alphabet[group >> 6 & 0x3F];
  if (pad) out.append(3 - rest, '=');
  return out;
}

// Accumulates 6-bit values and emits whole bytes; `count` says how many data
// characters of the current quantum of four have been seen.
class QuantumDecoder {
 public:
  explicit QuantumDecoder(std::size_t size_hint) { out_.reserve(size_hint / 4 * 3 + 3); }

  void push(std::uint8_t value) {
    bits_ = bits_ << 6 | value;
    if (++count_ == 4) {
      out_ += static_cast<char>(bits_ >> 16 & 0xFF);
      out_ += static_cast<char>(bits_ >> 8 & 0xFF);
      out_ += static_cast<char>(bits_ & 0xFF);
      bits_ = 0;
      count_ = 0;
    }
  }

  int count() const { return count_; }

  // Emits the bytes of an incomplete last quantum of 2 or 3 characters; the
  // bits beyond the last whole byte are dropped.
  std::string finish() && {
    if (count_ == 2) out_ += static_cast<char>(bits_ >> 4 & 0xFF);
    if (count_ == 3) {
      out_ += static_cast<char>(bits_ >> 10 & 0xFF);
      out_ += static_cast<char>(bits_ >> 2 & 0xFF);
    }
    return std::move(out_);
  }

 private:
  std::string out_;
  std::uint32_t bits_ = 0;
  int count_ = 0;
};

[[noreturn]] void fail(const char* reason) {
  throw velmo::InvalidValueError(std::string("Invalid base64 text: ") + reason);
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

std::string base64_decode(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) fail("only ASCII characters are allowed");
  }
  QuantumDecoder decoder(text.size());
  int pads = 0;
  for (const char c : text) {
    if (c == '=') {
      // Padding counts only after two data characters; once it fills the
      // quantum the data is over.
      if (decoder.count() >= 2 && decoder.count() + ++pads >= 4) return std::move(decoder).finish();
      continue;
    }
    const std::uint8_t value = kStandardTable[static_cast<unsigned char>(c)];
    if (value == kNotInAlphabet) continue;
    pads = 0;
    decoder.push(value);
  }
  if (decoder.count() == 1) fail("the number of data characters is 1 more than a multiple of 4");
  if (decoder.count() != 0) fail("incorrect padding");
  return std::move(decoder).finish();
}

std::string base64url_decode(std::string_view text) {
  std::string_view data = text;
  while (!data.empty() && data.back() == '=') data.remove_suffix(1);
  const std::size_t pads = text.size() - data.size();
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
