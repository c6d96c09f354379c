#include "tavlen_velmo/codec/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tavlen_velmo::codec {

bool is_utf8(std::string_view text) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = cursor + text.size();
  while (cursor != end) {
    // Skip runs of ASCII eight bytes at a time: most text is mostly ASCII.
    std::uint64_t word;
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
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (end - cursor < length || cursor[1] < low || cursor[1] > high) return false;
    for (std::ptrdiff_t i = 2; i < length; ++i) {
      if ((cursor[i] & 0xC0) != 0x80) return false;
    }
    cursor += length;
  }
  return true;
}

}  // namespace tavlen_velmo::codec
