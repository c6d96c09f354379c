#include "tavlen_velmo/codec/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tavlen_velmo::codec {
namespace {

TEST(TrimWhiteSpace, RemovesAsciiAndUnicodeSpacesAtBothEndsOnly) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00a0 a b\t\u2003", "a b"},  // inner spaces stay
      {"x\u3000", "x"},
      {"\u3001x\u3001", "\u3001x\u3001"},  // ideographic comma: same lead bytes, no space
      {"caf\u00e9\u00a0", "caf\u00e9"},
      {"\u202fname\u205f", "name"},
      {"\x1c\x1fname\x85", "name\x85"},  // a lone continuation byte is no space
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trim_white_space(text), trimmed) << text;
  }
}

}  // namespace
}  // namespace tavlen_velmo::codec
