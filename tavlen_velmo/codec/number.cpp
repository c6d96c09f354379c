#include "tavlen_velmo/codec/number.hpp"

#include <cmath>
#include <limits>

namespace tavlen_velmo::codec {

std::optional<std::int64_t> whole_number(const velmo::Json& value) {
  // The JSON reader keeps an integer above 2^63 - 1 unsigned: asked for an
  // int64_t, it would come back wrapped.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // An integer below -2^63 or above 2^64 - 1 comes as a double too, rounded
    // (-2^63 - 1 reads as -2^63): from 2^53 on, a double cannot tell.
    constexpr double kExact = 0x1p53;
    const double number = value.get<double>();
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < kExact) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

}  // namespace tavlen_velmo::codec
