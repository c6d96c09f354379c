#include "host/excel/writer.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <memory>

#include "host/excel/xml_stream.hpp"

namespace velmo::excel {
namespace {

struct WorkbookCloser {
  void operator()(lxw_workbook* workbook) const { workbook_close(workbook); }
};

void write_row(lxw_worksheet* sheet, lxw_row_t row, const std::vector<std::string>& values) {
  for (std::size_t column = 0; column < values.size(); ++column) {
    // The writer escapes control characters itself; a text that looks like
    // such an escape must not read back as the character.
    const std::string text = protect_cell_escapes(values[column]);
    const lxw_error error =
        worksheet_write_string(sheet, row, static_cast<lxw_col_t>(column), text.c_str(), nullptr);
    if (error == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED) {
      throw CellTooLongError("A text is longer than the 32767 characters a workbook cell holds");
    }
    if (error != LXW_NO_ERROR) {
      throw RuntimeError(std::string("cannot write the workbook: ") + lxw_strerror(error));
    }
  }
}

// A folder for the writer's own scratch files, which it unlinks as soon as it
// has made them.
std::string temp_folder() { return std::filesystem::temp_directory_path().string(); }

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

RowSource rows_of(const Table& table) {
  return [&table, next = std::size_t{0}](std::vector<std::string>& row) mutable {
    if (next >= table.size()) return false;
    row = table[next++];
    return true;
  };
}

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

}  // namespace

// This libxlsxwriter writes workbooks to a named file only: the name given is
// that of an anonymous file in memory, so the workbook never reaches a disk.
std::string table_to_xlsx(const std::vector<std::string>& labels, const RowSource& rows,
                          const std::string& sheet) {
  const int fd = ::memfd_create("velmo-workbook", MFD_CLOEXEC);
  if (fd < 0) throw RuntimeError("cannot create an in-memory workbook");
  const FileCloser closer{fd};
  write_table("/proc/self/fd/" + std::to_string(fd), labels, rows, sheet);
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw RuntimeError("cannot read the in-memory workbook");
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t got =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got <= 0) throw RuntimeError("cannot read the in-memory workbook");
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::string table_to_xlsx(const std::vector<std::string>& labels, const Table& rows,
                          const std::string& sheet) {
  return table_to_xlsx(labels, rows_of(rows), sheet);
}

}  // namespace velmo::excel
