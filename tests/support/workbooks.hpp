// Workbooks made and read by Python's standard library (tests/support/
// make_xlsx.py and read_xlsx.py), independent of the system's own reader and
// writer.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velmo::testing {

// The .xlsx bytes of `layout` (see make_xlsx.py). Throws std::runtime_error.
std::string make_xlsx(const nlohmann::json& layout);

// {"sheets": [{"name", "rows": [[{"type", "text"}, ...]]}]} of .xlsx bytes.
nlohmann::json read_xlsx(const std::string& bytes);

// The texts of the rows of sheet `index`, cell by cell.
std::vector<std::vector<std::string>> sheet_texts(const nlohmann::json& workbook,
                                                  std::size_t index = 0);

}  // namespace velmo::testing
