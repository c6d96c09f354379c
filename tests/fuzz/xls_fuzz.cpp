// The .xls reader (Excel 5.0 and 95, Excel 97 and later) and the compound
// file around it. An input that starts as a compound file is the whole file;
// any other is the workbook stream itself, put into a compound file here, so
// that the fuzzer spends its work on the records rather than on the
// container. Seeds: the .xls files of tests/host/excel/fixtures and of its
// damaged-xls folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/excel/compound_file.hpp"
#include "tests/fuzz/workbook_input.hpp"

namespace {

constexpr std::size_t kSector = 512;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kTableSector = 0xFFFFFFFD;

void put(std::string& bytes, std::size_t at, std::uint32_t value, std::size_t width = 4) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A compound file of 512-byte sectors holding `stream` as its "Workbook": the
// stream's sectors, then the allocation table's, then the directory's. A
// mini stream cut-off of 0 keeps every stream in whole sectors.
std::string compound_file(std::string_view stream) {
  const std::size_t stream_sectors = (stream.size() + kSector - 1) / kSector;
  std::size_t table_sectors = 1;
  while (stream_sectors + table_sectors + 1 > table_sectors * (kSector / 4)) ++table_sectors;
  if (table_sectors > 109) return {};
  std::string header(kSector, '\0');
  header.replace(0, velmo::excel::kCompoundFileMagic.size(), velmo::excel::kCompoundFileMagic);
  put(header, 0x18, 0x3E, 2);
  put(header, 0x1A, 3, 2);
  put(header, 0x1C, 0xFFFE, 2);
  put(header, 0x1E, 9, 2);
  put(header, 0x20, 6, 2);
  put(header, 0x2C, static_cast<std::uint32_t>(table_sectors));
  const auto directory_sector = static_cast<std::uint32_t>(stream_sectors + table_sectors);
  put(header, 0x30, directory_sector);
  put(header, 0x38, 0);
  put(header, 0x3C, kEndOfChain);
  put(header, 0x44, kEndOfChain);
  for (std::size_t i = 0; i < 109; ++i) {
    put(header, 0x4C + 4 * i,
        i < table_sectors ? static_cast<std::uint32_t>(stream_sectors + i) : kFree);
  }
  std::string body(stream);
  body.resize(stream_sectors * kSector, '\0');
  std::string table(table_sectors * kSector, '\0');
  for (std::size_t i = 0; i < table.size() / 4; ++i) {
    std::uint32_t next = kFree;
    if (i < stream_sectors) {
      next = i + 1 < stream_sectors ? static_cast<std::uint32_t>(i + 1) : kEndOfChain;
    } else if (i < stream_sectors + table_sectors) {
      next = kTableSector;
    } else if (i == directory_sector) {
      next = kEndOfChain;
    }
    put(table, 4 * i, next);
  }
  std::string directory(kSector, '\0');
  const auto entry = [&directory](std::size_t index, std::u16string_view name, std::uint8_t kind,
                                  std::uint32_t start, std::uint32_t size, std::uint32_t child) {
    const std::size_t at = index * 128;
    for (std::size_t i = 0; i < name.size(); ++i) put(directory, at + 2 * i, name[i], 2);
    put(directory, at + 0x40, static_cast<std::uint32_t>(2 * (name.size() + 1)), 2);
    directory[at + 0x42] = static_cast<char>(kind);
    directory[at + 0x43] = 1;
    put(directory, at + 0x44, kFree);
    put(directory, at + 0x48, kFree);
    put(directory, at + 0x4C, child);
    put(directory, at + 0x74, start);
    put(directory, at + 0x78, size);
  };
  entry(0, u"Root Entry", 5, kEndOfChain, 0, 1);
  entry(1, u"Workbook", 2, stream_sectors == 0 ? kEndOfChain : 0,
        static_cast<std::uint32_t>(stream.size()), kFree);
  return header + body + table + directory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with(velmo::excel::kCompoundFileMagic)) {
    velmo::fuzz::read_workbook(input);
  } else {
    velmo::fuzz::read_workbook(compound_file(input));
  }
  return 0;
}
