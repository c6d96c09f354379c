#include "host/db/row.hpp"

#include <charconv>
#include <cmath>

#include "host/errors.hpp"

namespace velmo::db {
namespace {

[[noreturn]] void unreadable(const std::string& name, const char* what) {
  throw RuntimeError("the column " + name + " does not hold " + what);
}

const std::string& name_of(const soci::values&, const std::string& name) { return name; }
std::string name_of(const soci::values& row, std::size_t position) {
  return row.get_properties(position).get_name();
}

// The readers below for a column named (std::string) or at a position
// (std::size_t): soci::values takes both.
template <class Column>
std::optional<std::int64_t> read_integer(const soci::values& row, const Column& name) {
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
      if (value != std::trunc(value)) unreadable(name_of(row, name), "an integer");
      return static_cast<std::int64_t>(value);
    }
    case soci::dt_string: {
      const std::string text = row.get<std::string>(name);
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size()) {
        unreadable(name_of(row, name), "an integer");
      }
      return value;
    }
    default:
      unreadable(name_of(row, name), "an integer");
  }
}

template <class Column>
std::optional<std::string> read_text(const soci::values& row, const Column& name) {
  if (row.get_indicator(name) == soci::i_null) return std::nullopt;
  switch (row.get_properties(name).get_data_type()) {
    case soci::dt_string:
    case soci::dt_xml:
      return row.get<std::string>(name);
    case soci::dt_integer:
    case soci::dt_long_long:
    case soci::dt_unsigned_long_long:
      return std::to_string(*read_integer(row, name));
    default:
      unreadable(name_of(row, name), "a text");
  }
}

}  // namespace

std::optional<std::int64_t> integer_column(const soci::values& row, const std::string& name) {
  return read_integer(row, name);
}

std::optional<std::int64_t> integer_column(const soci::values& row, std::size_t position) {
  return read_integer(row, position);
}

std::optional<std::string> text_column(const soci::values& row, const std::string& name) {
  return read_text(row, name);
}

std::optional<std::string> text_column(const soci::values& row, std::size_t position) {
  return read_text(row, position);
}

}  // namespace velmo::db
