/*
 * Flattens JSON row dictionaries into string tables, one cell per axis descriptor. The array form
 * takes its labels from each axis name and hands every row to the single-row conversion, so labels
 * and cells share axis order.
 */
#include "host/utils/data_format.hpp"

namespace velmo::utils {

std::vector<std::string> DataFormat::convert_object_for_table_row(
    const std::vector<chat::AxisObj>& axes, const Json& row) {
  std::vector<std::string> cells;
  cells.reserve(axes.size());
  for (const auto& axis : axes) {
    const auto found = row.find(axis.value);
    // A missing key and a null value both give an empty cell.
    if (found == row.end() || found->is_null()) {
      cells.emplace_back();
    } else if (found->is_string()) {
      cells.push_back(found->get_ref<const std::string&>());
    } else {
      cells.push_back(found->dump());
    }
  }
  return cells;
}

std::pair<DataFormat::Table, std::vector<std::string>> DataFormat::convert_object_array_for_table(
    const std::vector<chat::AxisObj>& axes, const std::vector<Json>& rows) {
  std::vector<std::string> labels;
  labels.reserve(axes.size());
  for (const auto& axis : axes) labels.push_back(axis.name);
  Table table;
  table.reserve(rows.size());
  for (const auto& row : rows) table.push_back(convert_object_for_table_row(axes, row));
  return {std::move(table), std::move(labels)};
}

}  // namespace velmo::utils
