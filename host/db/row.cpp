#include "host/db/row.hpp"

#include <charconv>
#include <cmath>

#include "host/errors.hpp"

namespace velmo::db {
namespace {

[[noreturn]] void unreadable(const std::string& name, const char* what) {
  throw RuntimeError("the column " + name + " does not hold " + what);
}

}  // namespace

std::optional<std::int64_t> integer_column(const soci::values& row, const std::string& name) {
  if (row.get_indicator(name) == soci::i_null) return std::nullopt;
  switch (row.get_properties(name).get_data_type()) {
    case soci::dt_integer:
      return row.get<int>(name);
    case soci::dt_long_long:
      return row.get<long long>(name);
    case soci::dt_unsigned_long_long:
      return static_cast<std::int64_t>(row.get<unsigned long long>(name));
    case soci::dt_double: {
      const double value = row.get<double>(name);
      if (value != std::trunc(value)) unreadable(name, "an integer");
      return static_cast<std::int64_t>(value);
    }
    case soci::dt_string: {
      const std::string text = row.get<std::string>(name);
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

std::optional<std::string> text_column(const soci::values& row, const std::string& name) {
  if (row.get_indicator(name) == soci::i_null) return std::nullopt;
  switch (row.get_properties(name).get_data_type()) {
    case soci::dt_string:
    case soci::dt_xml:
      return row.get<std::string>(name);
    case soci::dt_integer:
    case soci::dt_long_long:
    case soci::dt_unsigned_long_long:
      return std::to_string(*integer_column(row, name));
    default:
      unreadable(name, "a text");
  }
}

}  // namespace velmo::db
