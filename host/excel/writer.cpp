#include "host/excel/writer.hpp"

#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace velmo::excel {
namespace {

struct WorkbookCloser {
  void operator()(lxw_workbook* workbook) const { workbook_close(workbook); }
};

void write_row(lxw_worksheet* sheet, lxw_row_t row, const std::vector<std::string>& values) {
  for (std::size_t column = 0; column < values.size(); ++column) {
    const lxw_error error = worksheet_write_string(sheet, row, static_cast<lxw_col_t>(column),
                                                   values[column].c_str(), nullptr);
    if (error == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED) {
      throw CellTooLongError("A text is longer than the 32767 characters a workbook cell holds");
    }
    if (error != LXW_NO_ERROR) {
      throw RuntimeError(std::string("cannot write the workbook: ") + lxw_strerror(error));
    }
  }
}

// A folder for the writer's own temporary files and for workbooks on their
// way to memory.
std::string temp_folder() { return std::filesystem::temp_directory_path().string(); }

RowSource rows_of(const Table& table) {
  return [&table, next = std::size_t{0}](std::vector<std::string>& row) mutable {
    if (next >= table.size()) return false;
    row = table[next++];
    return true;
  };
}

}  // namespace

void write_table(const std::string& path, const std::vector<std::string>& labels,
                 const RowSource& rows, const std::string& sheet_name) {
  const std::string tmpdir = temp_folder();
  lxw_workbook_options options{};
  // Rows go to disk as they are written: memory stays flat however many
  // rows there are, and texts are written inline.
  options.constant_memory = LXW_TRUE;
  options.tmpdir = const_cast<char*>(tmpdir.c_str());
  std::unique_ptr<lxw_workbook, WorkbookCloser> workbook(workbook_new_opt(path.c_str(), &options));
  if (!workbook) throw RuntimeError("cannot create the workbook");
  lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), sheet_name.c_str());
  if (sheet == nullptr) throw RuntimeError("cannot create the worksheet");
  write_row(sheet, 0, labels);
  std::vector<std::string> row;
  for (lxw_row_t number = 1; rows(row); ++number) write_row(sheet, number, row);
  const lxw_error error = workbook_close(workbook.release());
  if (error != LXW_NO_ERROR) {
    throw RuntimeError(std::string("cannot write the workbook: ") + lxw_strerror(error));
  }
}

void write_table(const std::string& path, const std::vector<std::string>& labels, const Table& rows,
                 const std::string& sheet) {
  write_table(path, labels, rows_of(rows), sheet);
}

std::string table_to_xlsx(const std::vector<std::string>& labels, const RowSource& rows,
                          const std::string& sheet) {
  std::string path = temp_folder() + "/velmo-workbook.XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) throw RuntimeError("cannot create a temporary workbook file");
  close(fd);
  struct Remove {
    const std::string& path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } remove{path};
  write_table(path, labels, rows, sheet);
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string table_to_xlsx(const std::vector<std::string>& labels, const Table& rows,
                          const std::string& sheet) {
  return table_to_xlsx(labels, rows_of(rows), sheet);
}

}  // namespace velmo::excel
