#include "tavlen_velmo/codec/number.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tavlen_velmo::codec {
namespace {

// Each case is JSON text as a client sends it.
TEST(WholeNumber, ReadsEveryWholeNumberOf64BitsAndNothingElse) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::string text;
    std::optional<std::int64_t> number;
  } cases[] = {
      {"0", 0},
      {"-7", -7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},   // 2^63: kept unsigned by the reader
      {"18446744073709551615", std::nullopt},  // 2^64 - 1: would wrap to -1
      {"18446744073709551616", std::nullopt},  // 2^64: a double
      {"-9223372036854775809", std::nullopt},  // a double that equals -2^63
      {"1.5", std::nullopt},
      {"-0.5", std::nullopt},
      {"7.0", 7},
      {"-7e2", -700},
      {"9007199254740991.0", 9007199254740991},  // 2^53 - 1, exact
      {"9007199254740992.0", std::nullopt},      // 2^53: 2^53 + 1 reads the same
      {"9007199254740993.0", std::nullopt},
      {"1e19", std::nullopt},
      {"\"7\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[7]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_number(velmo::Json::parse(c.text)), c.number) << c.text;
  }
}

}  // namespace
}  // namespace tavlen_velmo::codec
