// Date-times as clients send them, read into a date-time without zone. Every
// model of the pack that takes a date-time from a request reads it here, so
// they all accept the same forms. Pure and thread-safe.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>

#include "host/json.hpp"

namespace tavlen_velmo::codec {

// A date-time without zone, to the microsecond.
using LocalDateTime = std::chrono::local_time<std::chrono::microseconds>;

// Reads "YYYY-MM-DD", optionally followed by "T" or " " and "HH:MM", ":SS",
// a fraction of a second (digits past the microsecond are cut) and a zone
// ("Z", "+08:00"). The zone is dropped and the time kept as written,
// as every stored time is without zone. Years run from 1 to 9999. nullopt for
// anything else.
std::optional<LocalDateTime> parse_date_time(std::string_view text);

// A JSON text as above, or a number of seconds since the Unix epoch in UTC
// (milliseconds when its magnitude is above 2e10, as JavaScript's Date.now()
// gives them), written as UTC without zone. nullopt for any other value.
std::optional<LocalDateTime> date_time_from_json(const velmo::Json& value);

// The calendar fields of `value` (seconds and below dropped from the fraction),
// tm_isdst -1: unknown.
std::tm to_tm(LocalDateTime value);

}  // namespace tavlen_velmo::codec
