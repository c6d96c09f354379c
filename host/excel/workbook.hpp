// Reading workbooks as text: .xlsx (Office Open XML, read by a zip reader of
// our own over zlib and a streaming XML parser) and .xls (BIFF8 of Excel 97
// and later, and BIFF5 and BIFF7 of Excel 5.0 and 95, read by a reader of our
// own over the compound file). The format is told from the file's content,
// not from its name.
//
// Every cell is read as text: strings as they are (with their "_xHHHH_"
// escapes decoded), numbers without a spurious ".0" (1 stays "1", 1.5 "1.5"),
// booleans as "TRUE"/"FALSE", errors as their code ("#N/A"), formulas as
// their last result. A number shown with a date or time format reads as
// "2024-01-31", "2024-01-31 10:00:00" or "10:00:00", by what the format
// shows. The 8-bit texts of Excel 95 files are decoded from the workbook's
// code page with iconv; a code page that the system cannot decode is refused
// with WorkbookError naming it. The same workbook reads the same from every
// format.
//
// A workbook that cannot be read, or that is out of bounds for an upload (an
// archive that unpacks to an absurd size or ratio, a zip bomb, a sheet past
// Excel's own row or column limits, a cell outside any row, reads that
// outgrow the budget below) is refused with WorkbookError, whose text says
// why and may be shown to the user. Sheets are found by name through an
// index made when the workbook is opened. A Workbook is not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"

namespace velmo::excel {

class WorkbookError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Excel's own limits of a sheet.
inline constexpr std::size_t kMaxRows = 1'048'576;
inline constexpr std::size_t kMaxColumns = 16'384;

// What everything read through one Workbook may take, summed over every part
// read, a part counted each time it is read: so the memory and the work of
// reading a workbook stay bounded however its parts are arranged (sheet
// entries that all name one part, texts in their millions). The first reads
// past a limit throw WorkbookError. A hundred thousand prompts in four
// columns fit with room.
inline constexpr std::uint64_t kMaxInflatedBytes = std::uint64_t{512} << 20;
inline constexpr std::size_t kMaxCellsRead = 1'000'000;  // cells that hold something
inline constexpr std::size_t kMaxRowsRead = 250'000;     // rows handed to a caller
inline constexpr std::size_t kMaxSharedStrings = kMaxCellsRead;
// Text held: the shared strings, sheet names, and the cells handed to a
// caller, each charged as it grows, so that no one text outgrows the budget.
inline constexpr std::uint64_t kMaxTextBytes = std::uint64_t{64} << 20;
// Sheet entries of a workbook; a prompt workbook has a handful.
inline constexpr std::size_t kMaxSheets = 10'000;
// Parts of an .xlsx archive: a few for each sheet at the most sheets.
inline constexpr std::uint64_t kMaxParts = 65'536;

// Called with the 0-based row number and the row's first cells as text
// (absent cells empty); returns false to stop reading.
using RowCallback =
    std::function<bool(std::size_t row_number, const std::vector<std::string>& cells)>;

class Workbook {
 public:
  // Opens the workbook at `path`. Throws WorkbookError.
  static Workbook open(const std::string& path);

  ~Workbook();
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;

  // The sheet names in workbook order.
  const std::vector<std::string>& sheet_names() const;

  // Calls `on_row` for each row of the sheet that holds at least one cell, in
  // sheet order, with its first `columns` cells. Throws WorkbookError (also
  // for a name that is not a sheet of the workbook), and what `on_row` throws.
  void read_sheet(std::string_view sheet, std::size_t columns, const RowCallback& on_row);

  // The number of rows the sheet says it spans (its stated dimension), to
  // size buffers ahead; 0 when it says nothing. Not checked against its rows.
  std::size_t row_count_hint(std::string_view sheet);

  // The width of the sheet's first row that holds a non-empty cell: the
  // position of its last non-empty cell plus one; 0 for an empty sheet.
  std::size_t column_count(std::string_view sheet);

  class Format;

 private:
  explicit Workbook(std::unique_ptr<Format> format);
  std::unique_ptr<Format> format_;
};

// A number as a workbook shows it as text: integral values without a
// fraction ("3", not "3.0"), others in their shortest exact form.
std::string number_text(double value);

}  // namespace velmo::excel
