// What the readers of the workbook formats share, and nothing the pack uses:
// the budget that everything read from one workbook is charged to, the list
// of sheets with its index by name, and how a number shows as text. Each
// format's reader lives in its own file (xlsx_reader.cpp, xls_reader.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/excel/workbook.hpp"

namespace velmo::excel {

// The parts of an .xlsx file that say what the workbook holds (its sheet list
// and the relationships that lead from part to part) are a few kilobytes in
// real workbooks, some megabytes with thousands of sheets or defined names.
inline constexpr std::uint64_t kMaxStructurePartBytes = std::uint64_t{16} << 20;

// What an entry of a map or list that a reader keeps takes besides the bytes
// of its text: the node, the string object in it and its bucket, with room
// to spare.
inline constexpr std::uint64_t kKeptEntryBytes = 128;

// Excel's own limits of a workbook's number formats and cell formats.
inline constexpr std::size_t kMaxNumberFormats = 65'536;
inline constexpr std::size_t kMaxCellFormats = 65'536;

// What a number format shows of a number: nothing of a date, a date, a date
// and a time, or a time.
enum class DateKind : std::uint8_t { kNone, kDate, kDateTime, kTime };

// What a built-in number format shows, by its id.
DateKind builtin_date_kind(std::uint32_t id);
// What the first section (the one for positive numbers) of a format code
// shows.
DateKind code_date_kind(std::string_view code);
// A number as a cell of the format `kind` shows it: a date and time as
// "2024-01-31 10:00:00" (or the part of it that the format shows), or the
// number itself when it is no day of the years 1 to 9999.
std::string shown_number(double number, DateKind kind, bool date1904);

// Charges every read of one workbook against the limits of workbook.hpp. The
// first charge past a limit throws WorkbookError; a caller charges before it
// takes the memory, so that nothing grows past a limit before it is refused.
class Budget {
 public:
  void inflated(std::uint64_t bytes) {
    charge(inflated_, bytes, kMaxInflatedBytes, "unpacks to more bytes");
  }
  void cell() { charge(cells_, 1, kMaxCellsRead, "has more filled cells"); }
  void row() { charge(rows_, 1, kMaxRowsRead, "has more rows"); }
  void text(std::uint64_t bytes) { charge(text_, bytes, kMaxTextBytes, "holds more text"); }
  // Gives back `bytes` of text charged ahead for room that nothing took.
  void text_unused(std::uint64_t bytes) { text_ -= std::min(text_, bytes); }
  // One more shared string, whose text is charged as it is read.
  void shared_string() {
    charge(shared_strings_, 1, kMaxSharedStrings, "holds more distinct texts");
    text(sizeof(std::uint32_t));
  }
  void sheet() { charge(sheets_, 1, kMaxSheets, "declares more sheets"); }

 private:
  static void charge(std::uint64_t& used, std::uint64_t amount, std::uint64_t limit,
                     std::string_view what);

  std::uint64_t inflated_ = 0;
  std::uint64_t cells_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t text_ = 0;
  std::uint64_t shared_strings_ = 0;
  std::uint64_t sheets_ = 0;
};

class Workbook::Format {
 public:
  Format() = default;
  virtual ~Format() = default;
  Format(const Format&) = delete;
  Format& operator=(const Format&) = delete;

  const std::vector<std::string>& sheet_names() const { return sheet_names_; }

  // The position of the first sheet named `name`, found in constant time.
  // Throws WorkbookError when no sheet has that name.
  std::size_t sheet_index(std::string_view name) const;

  // With `resolve_text` false, a cell's text need not be read whole: such a
  // cell is only known to be empty or not.
  virtual void read_sheet(std::size_t sheet, std::size_t columns, bool resolve_text,
                          const RowCallback& on_row) = 0;
  virtual std::size_t row_count_hint(std::size_t sheet) = 0;

 protected:
  // Appends a sheet to the list and the index, charged to the budget: its
  // name is held twice, once in each.
  void add_sheet(std::string name);

  Budget budget_;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  std::vector<std::string> sheet_names_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> sheet_positions_;
};

// The readers of each format. Each throws WorkbookError.
std::unique_ptr<Workbook::Format> open_xlsx(const std::string& path);
// `file` is the whole compound file of an .xls workbook.
std::unique_ptr<Workbook::Format> open_xls(std::string_view file);

}  // namespace velmo::excel
