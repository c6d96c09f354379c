// The zip container of .xlsx workbooks, read by a reader of our own over
// zlib's raw inflate. Opening reads the end of the file once and the central
// directory once, 64 KiB at a time, skips extra fields but Zip64's, and keeps
// of each part only its name (lower-cased) and where its directory entry
// lies, in a sorted list: no choice of names, extra fields or comments makes
// opening cost more than in proportion to the file, and what is kept is
// charged to the workbook's budget before it is held. A part is read as a
// stream through a fixed buffer, its checksum and size checked at its end.
//
// Every offset, size and count is checked against the file before it is
// followed; what fails throws WorkbookError with the reason, naming the part
// where the damage lies in one. A ZipArchive is not thread-safe; any number
// of ZipPartStreams may read one at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/excel/reader.hpp"

namespace velmo::excel {

// Where a part lies and what it unpacks to, as its directory entry says.
struct ZipPart {
  std::uint64_t header_at = 0;  // its local header
  std::uint64_t packed_size = 0;
  std::uint64_t size = 0;  // unpacked
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
};

// A part's name as a message shows it: names come from the upload and may be
// long, so a long one is cut at the start of a character.
std::string shown_part_name(std::string_view name);

class ZipArchive {
 public:
  // Opens the archive at `path` and indexes its parts, each charged to
  // `budget` (kKeptEntryBytes and its name; the room for the names, reserved
  // at once, is charged first and what they leave of it given back, so that
  // an archive opened before anything else is charged is refused for nothing
  // that charging each name as it came would not refuse). The end record is
  // the last in the file's final 64 KiB and 22 bytes that can be one: its
  // comment within the file, its disk numbers 0, its two entry counts equal;
  // a Zip64 end record, found through the locator before it, gives its
  // values. Throws WorkbookError:
  // - "The file is not a readable workbook" when there is none;
  // - "The workbook is damaged" when the directory does not lie before its
  //   end record, has fewer than 46 bytes (an entry's fixed fields) for each
  //   entry declared, or does not hold what its end record declares (a count
  //   without Zip64 is taken modulo 65536, as writers without Zip64 leave
  //   it); "The workbook's part NAME is damaged (its directory entry lacks
  //   its Zip64 sizes)";
  // - "The workbook's archive holds more parts than a workbook may (65536)"
  //   when the directory holds more than kMaxParts, or declares more in a
  //   directory that can hold them (the checks above come first).
  ZipArchive(const std::string& path, Budget& budget);
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // The part named `name`, ASCII case aside; of several such, the first in
  // the directory. None when no part has that name.
  std::optional<ZipPart> find(std::string_view name) const;

 private:
  friend class ZipPartStream;

  // The archive's file, open for reading while the archive lives.
  class File {
   public:
    // Throws WorkbookError("The file is not a readable workbook").
    explicit File(const std::string& path);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::uint64_t size() const { return size_; }
    // Fills `into` with the bytes from `at`; damaged() where the file ends
    // first.
    void read(std::uint64_t at, char* into, std::size_t size) const;

   private:
    int fd_;
    std::uint64_t size_ = 0;
  };

  // A part of the index: its name in names_ and its directory entry.
  struct Indexed {
    std::uint64_t entry_at;
    std::uint32_t name_at;
    std::uint16_t name_size;
  };

  void read_directory(std::uint64_t at, std::uint64_t size, std::uint64_t entries, bool zip64,
                      Budget& budget);
  std::string_view name_of(const Indexed& part) const {
    return std::string_view(names_).substr(part.name_at, part.name_size);
  }

  File file_;
  std::uint64_t directory_at_ = 0;
  // The lower-cased names one after another: one block rather than a string
  // per part, reserved at once from the directory's size. The budget keeps
  // it far below 4 GiB.
  std::string names_;
  std::vector<Indexed> index_;  // by name, one per name
};

// The content of one part, unpacked as it is read.
class ZipPartStream {
 public:
  // Opens `part` of `archive`; `shown_name` names it in messages. Throws
  // WorkbookError when the part is encrypted, packed by a method other than
  // stored (0) or deflated (8), or damaged: "The workbook's part NAME is
  // damaged (...)", saying how: its local header not where the directory
  // says, its data running into the directory, stored yet of two sizes.
  // REQUIRES: `part` is one that archive.find() gave; `archive` outlives
  // the stream.
  ZipPartStream(const ZipArchive& archive, const ZipPart& part, std::string_view shown_name);
  ~ZipPartStream();
  ZipPartStream(const ZipPartStream&) = delete;
  ZipPartStream& operator=(const ZipPartStream&) = delete;

  // Up to `size` bytes of the content into `buffer`: as many as are ready,
  // and 0 at its end, once its size and checksum have been found right.
  // Throws WorkbookError "The workbook's part NAME is damaged (...)", saying
  // how: it unpacks to more or to fewer bytes than its directory entry says,
  // its checksum does not match, its packed data is invalid or cut short.
  // REQUIRES: size > 0.
  std::size_t read(char* buffer, std::size_t size);

 private:
  class Inflater;

  std::size_t delivered(const char* buffer, std::size_t got);

  const ZipArchive& archive_;
  const ZipPart part_;
  const std::string shown_name_;
  std::uint64_t next_at_ = 0;  // of the packed bytes not yet read
  std::uint64_t packed_left_ = 0;
  std::uint64_t unpacked_ = 0;
  std::uint32_t crc_ = 0;
  std::unique_ptr<Inflater> inflater_;  // for a deflated part
};

}  // namespace velmo::excel
