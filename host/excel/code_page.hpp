// The 8-bit texts of Excel 95 workbooks, decoded from the workbook's code
// page (its CODEPAGE record: a Windows, DOS or Macintosh code page number)
// to UTF-8 with the system's iconv.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::excel {

class Budget;

class CodePage {
 public:
  // The decoder of code page `number`. Throws WorkbookError naming the code
  // page when the system cannot decode it.
  explicit CodePage(std::uint32_t number);
  ~CodePage();
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  // `bytes` as UTF-8, charged to `budget` as it is decoded. A byte that
  // stands for no character of the code page reads as U+FFFD.
  std::string decode(std::string_view bytes, Budget& budget);

 private:
  iconv_t converter_;
};

}  // namespace velmo::excel
