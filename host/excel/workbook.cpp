/*
 * Implements Workbook by choosing a format reader from the file's first bytes and passing each
 * call on to it with the sheet's position from the name index; Budget::charge and the sheet list
 * of Workbook::Format live here too. Each lookup by name throws WorkbookError for an unknown sheet
 * before the reader is called.
 */
#include "host/excel/workbook.hpp"

#include <algorithm>
#include <array>
#include <fstream>

#include "host/excel/compound_file.hpp"
#include "host/excel/reader.hpp"

namespace velmo::excel {
namespace {

constexpr std::string_view kZipMagic = "PK\x03\x04";

}  // namespace

void Budget::charge(std::uint64_t& used, std::uint64_t amount, std::uint64_t limit,
                    std::string_view what) {
  // The amount is added before the test, so a total equal to the limit passes and the first charge
  // beyond it throws.
  used += amount;
  if (used > limit) {
    throw WorkbookError("The workbook " + std::string(what) + " than an upload may (" +
                        std::to_string(limit) + ")");
  }
}

std::size_t Workbook::Format::sheet_index(std::string_view name) const {
  const auto found = sheet_positions_.find(name);
  if (found == sheet_positions_.end()) {
    throw WorkbookError("The workbook has no sheet named \"" + std::string(name) + "\"");
  }
  return found->second;
}

void Workbook::Format::add_sheet(std::string name) {
  budget_.sheet();
  budget_.text(2 * name.size());
  // Of two sheets of one name, the first is the one found by it.
  sheet_positions_.emplace(name, sheet_names_.size());
  sheet_names_.push_back(std::move(name));
}

Workbook::Workbook(std::unique_ptr<Format> format) : format_(std::move(format)) {}
Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

Workbook Workbook::open(const std::string& path) {
  std::array<char, 8> magic{};
  {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw WorkbookError("The workbook cannot be opened");
    // A file shorter than eight bytes leaves the rest zero, so it matches neither magic.
    file.read(magic.data(), magic.size());
  }
  const std::string_view head(magic.data(), magic.size());
  if (head.starts_with(kZipMagic)) return Workbook(open_xlsx(path));
  if (head == kCompoundFileMagic) {
    // Only .xls files are read whole into memory, after their size is checked against the
    // inflated-bytes limit; gcount trims the string when fewer bytes arrive.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    if (size > kMaxInflatedBytes) {
      throw WorkbookError("The workbook is larger than an upload may be (" +
                          std::to_string(kMaxInflatedBytes) + " bytes)");
    }
    in.seekg(0);
    std::string file(size, '\0');
    in.read(file.data(), static_cast<std::streamsize>(size));
    file.resize(static_cast<std::size_t>(in.gcount()));
    return Workbook(open_xls(file));
  }
  throw WorkbookError("The file is not a workbook (.xlsx or .xls)");
}

const std::vector<std::string>& Workbook::sheet_names() const { return format_->sheet_names(); }

void Workbook::read_sheet(std::string_view sheet, std::size_t columns, const RowCallback& on_row) {
  format_->read_sheet(format_->sheet_index(sheet), columns, true, on_row);
}

std::size_t Workbook::row_count_hint(std::string_view sheet) {
  return format_->row_count_hint(format_->sheet_index(sheet));
}

std::size_t Workbook::column_count(std::string_view sheet) {
  std::size_t width = 0;
  // Scans from the right for the last non-empty cell, so ["a", "", "b", ""] gives 3; returning
  // false stops the read after the first row handed over.
  const RowCallback measure = [&width](std::size_t, const std::vector<std::string>& cells) {
    for (std::size_t i = cells.size(); i > 0; --i) {
      if (!cells[i - 1].empty()) {
        width = i;
        break;
      }
    }
    return false;
  };
  // Text is not resolved, since only emptiness matters, and every column up to Excel's limit is
  // asked for.
  format_->read_sheet(format_->sheet_index(sheet), kMaxColumns, false, measure);
  return width;
}

}  // namespace velmo::excel
