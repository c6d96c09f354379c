#include "host/utils/excel.hpp"

#include "host/excel/workbook.hpp"

namespace velmo::utils {

std::size_t get_excel_column_count(const std::string& path, const std::string& sheet_name) {
  return excel::Workbook::open(path).column_count(sheet_name);
}

}  // namespace velmo::utils
