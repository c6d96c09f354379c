/*
 * Counts a sheet's columns: the path overload opens the workbook and delegates to the overload
 * that asks an open workbook.
 */
#include "host/utils/excel.hpp"

namespace velmo::utils {

std::size_t get_excel_column_count(const std::string& path, const std::string& sheet_name) {
  auto workbook = excel::Workbook::open(path);
  return get_excel_column_count(workbook, sheet_name);
}

std::size_t get_excel_column_count(excel::Workbook& workbook, const std::string& sheet_name) {
  return workbook.column_count(sheet_name);
}

}  // namespace velmo::utils
