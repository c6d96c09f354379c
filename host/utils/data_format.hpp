// Turning arrays of row dictionaries into tables.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/chat/chat_model.hpp"
#include "host/json.hpp"

namespace velmo::utils {

struct DataFormat {
  using Table = std::vector<std::vector<std::string>>;

  // The rows as a table and the column labels: one label per descriptor, its
  // `name`, in descriptor order (also when there are no rows); for each row
  // dictionary, one table row of the texts under the descriptors' `value`
  // keys, in the same order. A key the row lacks, or whose value is null,
  // gives the empty text; a value that is no text is written as JSON.
  static std::pair<Table, std::vector<std::string>> convert_object_array_for_table(
      const std::vector<chat::AxisObj>& axes, const std::vector<Json>& rows);
  // One table row of one row dictionary, by the same rule; for tables built
  // and written a row at a time.
  static std::vector<std::string> convert_object_for_table_row(
      const std::vector<chat::AxisObj>& axes, const Json& row);
};

}  // namespace velmo::utils
