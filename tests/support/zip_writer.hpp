// Zip archives written field by field, for the tests of the .xlsx reader: the
// shapes that writers of workbooks leave (data descriptors, Zip64, stored and
// deflated parts) and those that no writer should. Nothing here checks what it
// is asked to write. Needs zlib and nothing of the host, so that the fuzz
// targets' seed maker uses it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmo::testing {

struct ZipEntry {
  std::string name{};
  std::string content{};
  bool deflated = true;
  // Flag bit 3: the local header leaves the CRC and the sizes 0, and a data
  // descriptor after the data gives them.
  bool data_descriptor = false;
  // The sizes (and in the directory the local header's offset) as 0xFFFFFFFF,
  // given by a Zip64 extra field.
  bool zip64 = false;
  // Extra fields appended to the entry's directory extra field, as bytes.
  std::string directory_extra{};
  // An empty stored part with nothing of its own before the directory: its
  // directory entry names the first entry's local header.
  bool header_of_first = false;
};

struct Zip {
  std::string bytes;
  std::vector<std::uint64_t> entry_at;  // where each entry's directory entry starts
  std::uint64_t directory_at = 0;
  std::uint64_t directory_size = 0;
};

// The archive of `entries`, in their order. With `zip64_ending`, the end of the
// directory is a Zip64 end record and its locator before a classic end
// record whose fields are all 0xFFFF / 0xFFFFFFFF.
Zip write_zip(const std::vector<ZipEntry>& entries, bool zip64_ending = false);

// The classic end record, with the length of the comment that follows it.
std::string end_record(std::uint64_t entries, std::uint64_t directory_size,
                       std::uint64_t directory_at, std::uint64_t comment = 0);

// The Zip64 end record written at `at`, declaring `entries`, and its locator.
std::string zip64_end(std::uint64_t at, std::uint64_t entries, std::uint64_t directory_size,
                      std::uint64_t directory_at);

// The parts of a workbook whose one sheet "S" holds "a" in its cell A1,
// deflated; the sheet's part, xl/worksheets/sheet1.xml, last.
std::vector<ZipEntry> one_cell_workbook();

// The archive of one_cell_workbook() and `names` more parts, empty, whose
// directory entries name the first part's local header, so that the upload
// is its directory. Their names are `start_bytes` bytes of "n" and 32 more:
// with `colliding`, pairs "Ab" and "BA", which add the same to a djb2 hash,
// so that every name has one hash; else the part's number.
std::string archive_of_names(std::size_t names, std::size_t start_bytes, bool colliding);

// `value` as `width` little-endian bytes appended to `out`.
void put_little_endian(std::string& out, std::uint64_t value, std::size_t width);

}  // namespace velmo::testing
