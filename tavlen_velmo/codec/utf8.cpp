/*
 * Byte-level UTF-8 helpers: validation, trimming of ASCII and Unicode white space, cutting at a
 * byte limit on a character boundary, counting code points, and a column check that throws
 * ValidationError. The functions share no state. check_text builds on characters().
 * trim_white_space returns a view into its argument, so the result lives only as long as that
 * text.
 */
#include "tavlen_velmo/codec/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host/errors.hpp"

namespace tavlen_velmo::codec {

bool is_utf8(std::string_view text) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = cursor + text.size();
  while (cursor != end) {
    // Skip runs of ASCII eight bytes at a time: most text is mostly ASCII.
    std::uint64_t word;
    // memcpy avoids an unaligned read. The mask tests the high bit of all eight bytes at once, and
    // any set bit falls through to the byte-by-byte path.
    if (end - cursor >= 8 && (std::memcpy(&word, cursor, 8), (word & 0x8080808080808080) == 0)) {
      cursor += 8;
      continue;
    }
    const unsigned char lead = *cursor;
    if (lead < 0x80) {
      ++cursor;
      continue;
    }
    std::ptrdiff_t length = 0;
    unsigned char low = 0x80;  // bounds of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // Example: E0 80 80 would be an overlong NUL and fails because its second byte must be at
      // least A0. ED A0 80 (U+D800) fails because its second byte must be at most 9F.
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // The length test runs first, so cursor[1] is read only when the whole sequence is present.
    if (end - cursor < length || cursor[1] < low || cursor[1] > high) return false;
    for (std::ptrdiff_t i = 2; i < length; ++i) {
      if ((cursor[i] & 0xC0) != 0x80) return false;
    }
    cursor += length;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  static constexpr std::string_view kWhiteSpace[] = {
      " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\x1c",   "\x1d",
      "\x1e",   "\x1f",   "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
      "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  // Every white space character begins with an ASCII or a lead byte, so a
  // match at either end is always a whole character.
  const auto space_at = [](std::string_view rest, bool front) -> std::size_t {
    for (const std::string_view space : kWhiteSpace) {
      if (front ? rest.starts_with(space) : rest.ends_with(space)) return space.size();
    }
    return 0;
  };
  while (const std::size_t length = space_at(text, true)) text.remove_prefix(length);
  while (const std::size_t length = space_at(text, false)) text.remove_suffix(length);
  return text;
}

std::string cut_marked(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // For text that is not valid UTF-8, this counts every byte that is not of the form 10xxxxxx.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void check_text(const std::optional<std::string>& text, const std::string& path,
                std::size_t limit) {
  if (!text) return;
  // Length is checked before NUL, so a text that fails both reports its length.
  if (characters(*text) > limit) {
    throw velmo::ValidationError(path + ": at most " + std::to_string(limit) +
                                 " characters are allowed");
  }
  if (text->find('\0') != std::string::npos) {
    throw velmo::ValidationError(path + ": a NUL character cannot be stored");
  }
}

}  // namespace tavlen_velmo::codec
