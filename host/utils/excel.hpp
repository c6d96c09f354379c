// Questions about workbook files.
#pragma once

#include <cstddef>
#include <string>

#include "host/excel/workbook.hpp"

namespace velmo::utils {

// The number of columns of the sheet `sheet_name` of the workbook (.xlsx or
// .xls) at `path`: the width of its header, the first row that holds a
// non-empty cell; 0 for an empty sheet. Throws excel::WorkbookError.
std::size_t get_excel_column_count(const std::string& path, const std::string& sheet_name);

// The same, of a workbook opened already: the read is charged to its budget.
std::size_t get_excel_column_count(excel::Workbook& workbook, const std::string& sheet_name);

}  // namespace velmo::utils
