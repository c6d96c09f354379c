#include "host/excel/zip_directory.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>

#include "host/excel/compound_file.hpp"
#include "host/excel/workbook.hpp"

namespace velmo::excel {
namespace {

constexpr std::string_view kEndSignature = "PK\x05\x06";
constexpr std::string_view kZip64LocatorSignature = "PK\x06\x07";
constexpr std::string_view kZip64EndSignature = "PK\x06\x06";
constexpr std::string_view kEntrySignature = "PK\x01\x02";
constexpr std::size_t kEndRecord = 22;  // without its comment
constexpr std::size_t kZip64Locator = 20;
constexpr std::size_t kZip64EndRecord = 56;
constexpr std::size_t kEntry = 46;  // an entry of the directory, without its names
// The end of the file that the archive library searches for an end record:
// room for the longest comment that it allows, the record, and a Zip64
// locator before it.
constexpr std::uint64_t kSearchedTail = 65536 + kEndRecord + kZip64Locator;
constexpr std::uint64_t kLargestOffset = std::numeric_limits<std::int64_t>::max();

std::uint64_t u64_at(std::string_view bytes, std::size_t at) {
  return u32_at(bytes, at) | std::uint64_t{u32_at(bytes, at + 4)} << 32;
}

class ArchiveFile {
 public:
  explicit ArchiveFile(const std::string& path) : file_(path, std::ios::binary | std::ios::ate) {
    if (file_) size_ = static_cast<std::uint64_t>(file_.tellg());
  }

  bool is_open() const { return static_cast<bool>(file_); }
  std::uint64_t size() const { return size_; }

  // Up to `length` bytes from `at`: fewer where the file ends.
  std::string read_at(std::uint64_t at, std::size_t length) {
    std::string bytes(length, '\0');
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(at));
    file_.read(bytes.data(), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(file_.gcount(), 0)));
    return bytes;
  }

  void seek(std::uint64_t at) {
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(at));
  }
  // The next `length` bytes, whole, or false.
  bool next(char* into, std::size_t length) {
    return static_cast<bool>(file_.read(into, static_cast<std::streamsize>(length)));
  }
  void skip(std::uint64_t length) { file_.ignore(static_cast<std::streamsize>(length)); }

 private:
  std::ifstream file_;
  std::uint64_t size_ = 0;
};

// The directory that an end record leads the archive library to.
struct Directory {
  std::uint64_t at;
  std::uint64_t size;
  std::uint64_t entries;
  bool zip64;
};

bool has_zip64_locator(std::string_view tail, std::size_t end) {
  return end >= kZip64Locator && tail.substr(end - kZip64Locator, 4) == kZip64LocatorSignature;
}

// The library takes an end record of its own kind no further when its disk
// number is not 0 or its two entry counts differ: such bytes are data that
// looks like an end record, which the library passes over unread.
bool may_lead_to_a_directory(std::string_view tail, std::size_t end) {
  return has_zip64_locator(tail, end) ||
         (u32_at(tail, end + 4) == 0 && u16_at(tail, end + 8) == u16_at(tail, end + 10));
}

std::optional<Directory> zip64_directory(ArchiveFile& file, std::string_view tail,
                                         std::uint64_t tail_at, std::size_t end) {
  const std::size_t locator = end - kZip64Locator;
  const std::uint64_t record_at = u64_at(tail, locator + 8);
  if (record_at > tail_at + locator || tail_at + locator - record_at < kZip64EndRecord) {
    return std::nullopt;
  }
  const std::string record = file.read_at(record_at, kZip64EndRecord);
  if (record.size() < kZip64EndRecord || record.substr(0, 4) != kZip64EndSignature) {
    return std::nullopt;
  }
  const Directory directory{u64_at(record, 48), u64_at(record, 40), u64_at(record, 24), true};
  if (directory.entries != u64_at(record, 32) || directory.entries > directory.size / kEntry) {
    return std::nullopt;
  }
  return directory;
}

// The directory that the library reads for the end record at `end` of the
// tail, or none when it reads none for it.
std::optional<Directory> directory_of(ArchiveFile& file, std::string_view tail,
                                      std::uint64_t tail_at, std::size_t end) {
  const std::optional<Directory> directory =
      has_zip64_locator(tail, end) ? zip64_directory(file, tail, tail_at, end)
                                   : Directory{u32_at(tail, end + 16), u32_at(tail, end + 12),
                                               u16_at(tail, end + 10), false};
  // The directory must lie before the end record, and the comment fit in the
  // file.
  const std::uint64_t end_at = tail_at + end;
  if (!directory || directory->at > std::min(end_at, kLargestOffset) ||
      directory->size > end_at - directory->at ||
      u16_at(tail, end + 20) > tail.size() - end - kEndRecord) {
    return std::nullopt;
  }
  return directory;
}

[[noreturn]] void more_parts() {
  throw WorkbookError("The workbook's archive holds more parts than a workbook may (" +
                      std::to_string(kMaxParts) + ")");
}

// Walks the directory entry by entry as the library will, up to one entry
// past the most that a workbook may have.
void count_entries(ArchiveFile& file, const Directory& directory) {
  file.seek(directory.at);
  std::uint64_t left = directory.size;
  std::uint64_t entries = 0;
  char entry[kEntry];
  while (left > 0) {
    // Past a count that the entries outnumber, the library reads on, taking
    // it for one written modulo 65536; a Zip64 count it takes as it is.
    if (entries == directory.entries && (directory.zip64 || left < kEntry)) break;
    if (!file.next(entry, kEntry) || std::string_view(entry, 4) != kEntrySignature) break;
    if (++entries > kMaxParts) more_parts();
    const std::string_view fields(entry, kEntry);
    const std::uint64_t names = u16_at(fields, 28) + u16_at(fields, 30) + u16_at(fields, 32);
    file.skip(names);
    // An entry longer than what is left wraps around, as in the library,
    // which then reads on until an entry fails.
    left -= kEntry + names;
  }
  // The library would make room for every entry declared before failing.
  if (directory.entries > kMaxParts) damaged();
}

}  // namespace

void check_zip_directory(const std::string& path) {
  ArchiveFile file(path);
  if (!file.is_open() || file.size() < kEndRecord) return;
  const std::uint64_t tail_at = file.size() - std::min(file.size(), kSearchedTail);
  const std::string tail = file.read_at(tail_at, static_cast<std::size_t>(file.size() - tail_at));
  // The library leaves room for a Zip64 locator before the first place that
  // it looks at, when the file has it.
  const std::size_t first = tail.size() == kSearchedTail ? kZip64Locator : 0;
  std::optional<std::size_t> end;
  for (std::size_t at = tail.find(kEndSignature, first);
       at != std::string::npos && at + kEndRecord <= tail.size();
       at = tail.find(kEndSignature, at + 1)) {
    if (!may_lead_to_a_directory(tail, at)) continue;
    if (end) {
      throw WorkbookError("The workbook's archive has more than one end-of-directory record");
    }
    end = at;
  }
  if (!end) return;
  if (const auto directory = directory_of(file, tail, tail_at, *end)) {
    count_entries(file, *directory);
  }
}

}  // namespace velmo::excel
