// The zip container of .xlsx workbooks, looked at before the archive library
// opens it. The library looks for the archive's end record in the last 64 KiB
// of the file and reads the central directory whole, at some hundreds of bytes
// an entry, for every end record that it finds there, before anything of it
// could be charged to a workbook's budget. So the end record that it will take
// is found here first, and the entries of the directory that it will read are
// counted, holding nothing per entry: what opening an archive costs stays in
// proportion to the file.
#pragma once

#include <string>

namespace velmo::excel {

// Checks the archive at `path` before it is opened. Throws WorkbookError when
// the library would find more than one end record (no workbook writer puts
// one in an archive comment), when the directory that it would read holds
// more than kMaxParts entries, or when it declares more than that and holds
// fewer. An archive that the library refuses for any other reason passes:
// the library refuses it without reading its directory.
void check_zip_directory(const std::string& path);

}  // namespace velmo::excel
