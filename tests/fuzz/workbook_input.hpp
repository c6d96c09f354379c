// What the workbook fuzz targets share: the input handed to the reader as a
// file that lives in memory, and every sheet read as the prompt import reads
// it. A WorkbookError is an answer; anything else escaping is a finding.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/excel/workbook.hpp"

namespace velmo::fuzz {

inline void read_workbook(std::string_view bytes) {
  const int fd = memfd_create("workbook", MFD_CLOEXEC);
  if (fd < 0) return;
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t got = write(fd, bytes.data() + written, bytes.size() - written);
    if (got <= 0) {
      close(fd);
      return;
    }
    written += static_cast<std::size_t>(got);
  }
  try {
    auto workbook = excel::Workbook::open("/proc/self/fd/" + std::to_string(fd));
    for (const auto& sheet : workbook.sheet_names()) {
      workbook.row_count_hint(sheet);
      workbook.column_count(sheet);
      workbook.read_sheet(sheet, 4, [](std::size_t, const std::vector<std::string>& cells) {
        return cells.size() == 4;
      });
    }
  } catch (const excel::WorkbookError&) {
  }
  close(fd);
}

}  // namespace velmo::fuzz
