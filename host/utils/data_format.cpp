#include "host/utils/data_format.hpp"

namespace velmo::utils {

std::pair<DataFormat::Table, std::vector<std::string>> DataFormat::convert_object_array_for_table(
    const std::vector<chat::AxisObj>& axes, const std::vector<Json>& rows) {
  std::vector<std::string> labels;
  labels.reserve(axes.size());
  for (const auto& axis : axes) labels.push_back(axis.name);

  Table table;
  table.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string>& cells = table.emplace_back();
    cells.reserve(axes.size());
    for (const auto& axis : axes) {
      const auto found = row.find(axis.value);
      if (found == row.end() || found->is_null()) {
        cells.emplace_back();
      } else if (found->is_string()) {
        cells.push_back(found->get_ref<const std::string&>());
      } else {
        cells.push_back(found->dump());
      }
    }
  }
  return {std::move(table), std::move(labels)};
}

}  // namespace velmo::utils
