// Whole numbers of JSON request bodies, read without wrapping or rounding.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "host/json.hpp"

namespace tavlen_velmo::codec {

// The value of a JSON number that is a whole number of at most 64 bits: an
// integer, or a number written with a zero fraction or an exponent ("7.0",
// "7e2") below 2^53 in magnitude, where a double still holds every whole
// number exactly. None for anything else: an integer beyond 64 bits (which
// the JSON reader keeps unsigned, or as a double), a number with a fraction,
// one written with a fraction or exponent at or beyond 2^53 (its digits may
// have been rounded away), or a value of another kind.
std::optional<std::int64_t> whole_number(const velmo::Json& value);

}  // namespace tavlen_velmo::codec
