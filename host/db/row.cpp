#include "host/db/row.hpp"

#include <charconv>
#include <cmath>

#include "host/errors.hpp"

namespace velmo::db {
namespace {

[[noreturn]] void unreadable(std::string_view name, const char* what) {
  throw RuntimeError("the column " + std::string(name) + " does not hold " + what);
}

}  // namespace

std::size_t Columns::position(std::string_view name) {
  const std::size_t count = row_.get_number_of_columns();
  for (std::size_t step = 0; step < count; ++step) {
    const std::size_t at = (next_ + step) % count;
    if (row_.get_properties(at).get_name() == name) {
      next_ = at + 1;
      return at;
    }
  }
  throw RuntimeError("the statement selects no column " + std::string(name));
}

std::optional<std::int64_t> Columns::integer(std::string_view name) {
  return integer_at(position(name), name);
}

std::optional<std::int64_t> Columns::integer_at(std::size_t at, std::string_view name) const {
  if (row_.get_indicator(at) == soci::i_null) return std::nullopt;
  switch (row_.get_properties(at).get_data_type()) {
    case soci::dt_integer:
      return row_.get<int>(at);
    case soci::dt_long_long:
      return row_.get<long long>(at);
    case soci::dt_unsigned_long_long:
      return static_cast<std::int64_t>(row_.get<unsigned long long>(at));
    case soci::dt_double: {
      const double value = row_.get<double>(at);
      if (value != std::trunc(value)) unreadable(name, "an integer");
      return static_cast<std::int64_t>(value);
    }
    case soci::dt_string: {
      const std::string text = row_.get<std::string>(at);
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size()) {
        unreadable(name, "an integer");
      }
      return value;
    }
    default:
      unreadable(name, "an integer");
  }
}

std::optional<std::string> Columns::text(std::string_view name) {
  const std::size_t at = position(name);
  if (row_.get_indicator(at) == soci::i_null) return std::nullopt;
  switch (row_.get_properties(at).get_data_type()) {
    case soci::dt_string:
    case soci::dt_xml:
      return row_.get<std::string>(at);
    case soci::dt_integer:
    case soci::dt_long_long:
    case soci::dt_unsigned_long_long:
      return std::to_string(*integer_at(at, name));
    default:
      unreadable(name, "a text");
  }
}

}  // namespace velmo::db
