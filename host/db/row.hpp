// Table rows through SOCI's own conversions, the one way every store binds
// them:
// - std::optional<T> binds NULL both ways, in into() and use() alike, as a T
//   that the database may leave out;
// - a table model has a soci::type_conversion to and from soci::values beside
//   its definition, and is then read and written by column name: use(model)
//   binds the named parameters, into(model) and all_rows<Model> read rows.
//   Bind a model as const in use(): SOCI reads a non-const one back from the
//   bound values once the statement has run, and such values are no row, so
//   Columns below cannot read them ("Rowset is empty").
// Backends describe the same column with different types (SQLite gives an
// expression no type and so text, PostgreSQL a BIGINT as long long and a
// COUNT as long long, an INTEGER as int), so a conversion reads columns with
// Columns, which takes any of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <soci/soci.h>

namespace soci {

template <typename T>
struct type_conversion<std::optional<T>> {
  using base_type = typename type_conversion<T>::base_type;

  static void from_base(const base_type& in, indicator ind, std::optional<T>& out) {
    if (ind == i_null) {
      out.reset();
      return;
    }
    T value{};
    type_conversion<T>::from_base(in, ind, value);
    out = std::move(value);
  }

  static void to_base(const std::optional<T>& in, base_type& out, indicator& ind) {
    if (in) {
      type_conversion<T>::to_base(*in, out, ind);
    } else {
      out = base_type();
      ind = i_null;
    }
  }
};

}  // namespace soci

namespace velmo::db {

// Reads the columns of one row read into soci::values, by name. Each name is
// looked for first where the last column read ended: a conversion that reads
// the columns in the order the statement selects them finds each at once,
// where the row's own lookup by name walks an index every time.
// A column absent from the row throws RuntimeError, as does a value that is
// not of the kind asked for.
//
// SQLite describes a column declared INTEGER, as its generated ids are, as a
// 32-bit int and cuts larger values on reading: select such a column as
// "CAST(id AS BIGINT) AS id", an expression, which it gives as text.
class Columns {
 public:
  explicit Columns(const soci::values& row) : row_(row) {}

  // An integer (none when NULL), whether the backend describes the column as
  // an integer, a number or a text of digits.
  std::optional<std::int64_t> integer(std::string_view name);
  // A text (none when NULL); an integer column in decimal.
  std::optional<std::string> text(std::string_view name);

 private:
  std::size_t position(std::string_view name);
  std::optional<std::int64_t> integer_at(std::size_t position, std::string_view name) const;

  const soci::values& row_;
  std::size_t next_ = 0;
};

// The same readers for the column at `position` (from 0) of a row read into
// soci::values, for conversions that walk the columns with for_each_column.
std::optional<std::int64_t> integer_column(const soci::values& row, std::size_t position);
std::optional<std::string> text_column(const soci::values& row, std::size_t position);

// Calls read(name, position) for every column of a row read into soci::values,
// in one pass: a conversion that reads many columns of every row of a hot
// statement takes them this way rather than looking each one up by name
// several times. Reads nothing from values that hold no row.
template <class Read>
void for_each_column(const soci::values& row, Read&& read) {
  const std::size_t count = row.get_number_of_columns();
  for (std::size_t position = 0; position < count; ++position) {
    const std::string name = row.get_properties(position).get_name();
    read(std::string_view(name), position);
  }
}

// Executes `statement`, whose into() binds `row` (a table model with a
// conversion from soci::values), and answers every row it reads. The
// conversion sets every field of `row` anew at each fetch, so each row is
// moved out of it.
template <class Model>
std::vector<Model> fetch_rows(soci::statement& statement, Model& row) {
  std::vector<Model> out;
  for (bool more = statement.execute(true); more; more = statement.fetch()) {
    out.push_back(std::move(row));
  }
  return out;
}

// Every row of a statement being built, read as `Model`.
template <class Model>
std::vector<Model> all_rows(soci::details::prepare_temp_type statement) {
  Model row;
  statement, soci::into(row);
  soci::statement rows(statement);
  return fetch_rows(rows, row);
}

}  // namespace velmo::db
