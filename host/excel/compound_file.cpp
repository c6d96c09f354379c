/*
 * Extracts the workbook stream from a compound file: it reads the sector sizes from the header,
 * gathers the allocation table's sector ids from the header and the chained extension sectors,
 * expands them into one table, then follows chains through it to the directory and to the chosen
 * stream. Small streams are followed instead through a second table over the mini stream. The
 * chain helper stops at any id at or above kFirstSpecialSector and refuses ids outside its table
 * and chains longer than their source.
 */
#include "host/excel/compound_file.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/excel/bytes.hpp"
#include "host/excel/workbook.hpp"

namespace velmo::excel {
namespace {

constexpr std::uint32_t kFirstSpecialSector = 0xFFFFFFFA;

}  // namespace

std::string workbook_stream(std::string_view file) {
  const std::uint32_t shift = u16_at(file, 0x1E);
  const std::uint32_t mini_shift = u16_at(file, 0x20);
  // Shifts outside 7 to 16 are refused; shift 9 gives 512-byte sectors of 128 entries each.
  if (shift < 7 || shift > 16 || mini_shift > shift) damaged();
  const std::size_t sector_size = std::size_t{1} << shift;
  const std::size_t per_sector = sector_size / 4;
  const auto sector = [&](std::uint32_t id) {
    // The first sector-sized block of the file is skipped, so with 512-byte sectors id 0 starts at
    // byte 512.
    const std::uint64_t at = (std::uint64_t{id} + 1) << shift;
    if (at >= file.size()) damaged();
    return file.substr(at, sector_size);
  };
  // Follows a chain of `unit`-sized pieces of `data` through `table`. A chain
  // that loops is longer than `data`: refused before it takes more memory.
  const auto chain = [](std::uint32_t start, const std::vector<std::uint32_t>& table,
                        std::string_view data, std::size_t unit, bool whole_sectors) {
    std::string out;
    for (std::uint32_t id = start; id < kFirstSpecialSector; id = table[id]) {
      if (id >= table.size() || out.size() >= data.size()) damaged();
      // Mini sectors count from the start of the mini stream, with no block skipped.
      const std::uint64_t at = (std::uint64_t{id} + (whole_sectors ? 1 : 0)) * unit;
      if (at >= data.size()) damaged();
      out.append(data.substr(at, unit));
    }
    return out;
  };

  std::vector<std::uint32_t> fat_sectors;
  const std::uint32_t fat_count = u32_at(file, 0x2C);
  // Each sector of the table lies in the file: a larger count (or one sector
  // listed again and again) would multiply the file's size in memory.
  if (fat_count > file.size() / sector_size) damaged();
  // The header itself lists up to 109 table sector ids, from 0x4C on.
  for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) {
    fat_sectors.push_back(u32_at(file, 0x4C + 4 * i));
  }
  std::uint32_t difat = u32_at(file, 0x44);
  for (std::size_t hops = 0; fat_sectors.size() < fat_count && difat < kFirstSpecialSector;
       ++hops) {
    // Each extension sector holds per_sector minus one ids and, in its last entry, the next
    // extension sector; the hop bound ends a chain that loops.
    if (hops > file.size() / sector_size) damaged();
    const std::string_view entries = sector(difat);
    for (std::size_t i = 0; i + 1 < per_sector && fat_sectors.size() < fat_count; ++i) {
      fat_sectors.push_back(u32_at(entries, 4 * i));
    }
    difat = u32_at(entries, 4 * (per_sector - 1));
  }
  std::vector<std::uint32_t> fat;
  for (const auto id : fat_sectors) {
    const std::string_view entries = sector(id);
    for (std::size_t i = 0; i < per_sector; ++i) fat.push_back(u32_at(entries, 4 * i));
  }

  const std::string directory = chain(u32_at(file, 0x30), fat, file, sector_size, true);
  if (directory.size() < 128) damaged();
  const std::uint32_t mini_cutoff = u32_at(file, 0x38);
  // A file saved for Excel 97 and Excel 5.0/95 at once holds both streams,
  // in either order; only the newer keeps the characters that the older's
  // code page lacks.
  std::optional<std::size_t> workbook_entry;
  std::optional<std::size_t> book_entry;
  for (std::size_t at = 0; at + 128 <= directory.size() && !workbook_entry; at += 128) {
    const std::size_t name_bytes = std::min<std::size_t>(u16_at(directory, at + 0x40), 64);
    std::string name;
    // The length at 0x40 counts bytes including the two-byte terminator, which this bound drops:
    // for "Book" it is 10, giving four characters, lowered so that matching ignores case.
    for (std::size_t i = 0; i + 3 < name_bytes; i += 2) {
      const std::uint32_t c = u16_at(directory, at + i);
      name.push_back(c < 128 ? static_cast<char>(std::tolower(static_cast<int>(c))) : '?');
    }
    if (directory[at + 0x42] != 2) continue;
    if (name == "workbook") workbook_entry = at;
    if (name == "book" && !book_entry) book_entry = at;
  }
  if (!workbook_entry && !book_entry) throw WorkbookError("The file is not a readable workbook");
  const std::size_t entry = workbook_entry ? *workbook_entry : *book_entry;

  const std::uint32_t start = u32_at(directory, entry + 0x74);
  const std::uint32_t size = u32_at(directory, entry + 0x78);
  std::string stream;
  if (size < mini_cutoff) {
    std::vector<std::uint32_t> mini_fat;
    const std::string table = chain(u32_at(file, 0x3C), fat, file, sector_size, true);
    for (std::size_t i = 0; i + 4 <= table.size(); i += 4) mini_fat.push_back(u32_at(table, i));
    // The mini stream is the chain named by the start field of the first directory entry.
    const std::string mini_stream = chain(u32_at(directory, 0x74), fat, file, sector_size, true);
    stream = chain(start, mini_fat, mini_stream, std::size_t{1} << mini_shift, false);
  } else {
    stream = chain(start, fat, file, sector_size, true);
  }
  // Chains yield whole sectors, so a 1000-byte stream in 512-byte sectors reads 1024 bytes and is
  // cut to 1000.
  if (stream.size() < size) damaged();
  stream.resize(size);
  return stream;
}

}  // namespace velmo::excel
