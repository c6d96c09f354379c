// Writing a table to an .xlsx workbook with libxlsxwriter: one sheet, a
// header row of labels, then the rows; every value is written as a text cell,
// so a text that looks like a number ("007") stays text. Thread-safe (each
// call writes its own workbook).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/errors.hpp"

namespace velmo::excel {

// A text longer than a workbook cell can hold (32 767 characters).
class CellTooLongError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

using Table = std::vector<std::vector<std::string>>;

// Gives the next row in `row` and returns true, or returns false at the end.
using RowSource = std::function<bool(std::vector<std::string>& row)>;

// The .xlsx bytes of a workbook whose sheet `sheet` holds `labels` and then
// `rows`, built in memory. Every text reads back as it was written (control
// characters and texts that look like escapes included). Throws
// CellTooLongError, and RuntimeError when the workbook cannot be built.
std::string table_to_xlsx(const std::vector<std::string>& labels, const Table& rows,
                          const std::string& sheet = "Sheet1");

// The same, with the rows pulled one at a time: a large table never has to
// be held whole.
std::string table_to_xlsx(const std::vector<std::string>& labels, const RowSource& rows,
                          const std::string& sheet = "Sheet1");

}  // namespace velmo::excel
