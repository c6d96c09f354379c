// The compound file (OLE2) container of .xls workbooks: a small file system
// of sectors chained through an allocation table. Every count, chain and size
// in it comes from the file and is checked against the file before it is
// followed, so that a file of a few kilobytes cannot claim more memory or
// work than its own size.
#pragma once

#include <string>
#include <string_view>

namespace velmo::excel {

inline constexpr std::string_view kCompoundFileMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// The bytes of the workbook stream of the compound file `file`: "Workbook"
// when it has one, else "Book" of older files. Throws WorkbookError.
std::string workbook_stream(std::string_view file);

}  // namespace velmo::excel
