/*
 * Builds ZIP archives byte by byte: each entry's local header and data go straight into
 * Zip::bytes, while its central-directory record is built in a separate string. After the last
 * entry the directory is appended, then either a classic end record or a Zip64 end record, its
 * locator and a saturated classic record. Zip::entry_at is first taken relative to the directory
 * string and shifted once the directory's place in the archive is known. one_cell_workbook and
 * archive_of_names supply ready-made entry lists for the workbook tests.
 */
#include "tests/support/zip_writer.hpp"

#include <zlib.h>

#include <stdexcept>

namespace velmo::testing {
namespace {

// Value of a 4-byte size or offset field whose real value sits in the Zip64 extra field.
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

// Window bits of -15 give raw deflate with no zlib header or trailer, the form ZIP method 8
// stores. The output buffer has deflateBound's worst-case size, so one Z_FINISH call must end the
// stream; any other result throws after the stream is freed. Sizes are cast to uInt, so content
// must fit in 32 bits.
std::string raw_deflate(const std::string& content) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // total_out is the number of bytes actually written, which trims the worst-case buffer.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

// Only the low `width` bytes are written, least significant first, and higher bytes are dropped:
// 0x10203 with width 2 gives 03 02.
void put_little_endian(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

Zip write_zip(const std::vector<ZipEntry>& entries, bool zip64_ending) {
  Zip zip;
  std::string directory;
  for (const auto& entry : entries) {
    // The CRC is always taken over the uncompressed content, whether or not the entry is deflated.
    const std::string packed = entry.deflated ? raw_deflate(entry.content) : entry.content;
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                                         static_cast<uInt>(entry.content.size())));
    // Bit 3 (value 8) announces a data descriptor; method 8 is deflate and 0 is stored; version 45
    // is needed for Zip64 and 20 otherwise.
    const std::uint16_t flags = entry.data_descriptor ? 8 : 0;
    const std::uint16_t method = entry.deflated ? 8 : 0;
    const std::uint16_t version = entry.zip64 ? 45 : 20;
    // Such an entry writes nothing here and its directory record points at offset 0, the first
    // local header.
    const std::uint64_t header_at = entry.header_of_first ? 0 : zip.bytes.size();
    if (!entry.header_of_first) {
      std::string& out = zip.bytes;
      out += "PK\x03\x04";
      put_little_endian(out, version, 2);
      put_little_endian(out, flags, 2);
      put_little_endian(out, method, 2);
      put_little_endian(out, 0, 4);  // time and date
      const bool sizes_here = !entry.data_descriptor;
      put_little_endian(out, sizes_here ? crc : 0, 4);
      // Compressed size, then uncompressed size; with zip64 both are kMax32 and the real values
      // follow in the extra field.
      put_little_endian(out, entry.zip64 ? kMax32 : (sizes_here ? packed.size() : 0), 4);
      put_little_endian(out, entry.zip64 ? kMax32 : (sizes_here ? entry.content.size() : 0), 4);
      put_little_endian(out, entry.name.size(), 2);
      // 20 bytes of extra: a 2-byte id, a 2-byte length and 16 bytes for the two sizes.
      put_little_endian(out, entry.zip64 ? 20 : 0, 2);
      out += entry.name;
      if (entry.zip64) {
        put_little_endian(out, 1, 2);
        put_little_endian(out, 16, 2);
        // The local Zip64 extra holds uncompressed then compressed size, both 0 when a data
        // descriptor gives them later.
        put_little_endian(out, sizes_here ? entry.content.size() : 0, 8);
        put_little_endian(out, sizes_here ? packed.size() : 0, 8);
      }
      out += packed;
      if (entry.data_descriptor) {
        // Signature, CRC, compressed size and uncompressed size, with 8-byte sizes for a Zip64
        // entry.
        out += "PK\x07\x08";
        put_little_endian(out, crc, 4);
        put_little_endian(out, packed.size(), entry.zip64 ? 8 : 4);
        put_little_endian(out, entry.content.size(), entry.zip64 ? 8 : 4);
      }
    }
    std::string extra;
    if (entry.zip64) {
      // The directory's Zip64 extra has 24 data bytes: uncompressed size, compressed size and
      // local header offset, the order of the three kMax32 fields below.
      put_little_endian(extra, 1, 2);
      put_little_endian(extra, 24, 2);
      put_little_endian(extra, entry.content.size(), 8);
      put_little_endian(extra, packed.size(), 8);
      put_little_endian(extra, header_at, 8);
    }
    // Caller bytes go in unchecked after the Zip64 field, and the 2-byte extra length counts both.
    extra += entry.directory_extra;
    // Offset within the directory string only; it is moved to an archive offset after the loop.
    zip.entry_at.push_back(directory.size());
    directory += "PK\x01\x02";
    put_little_endian(directory, version, 2);  // made by
    put_little_endian(directory, version, 2);  // needed
    put_little_endian(directory, flags, 2);
    put_little_endian(directory, method, 2);
    put_little_endian(directory, 0, 4);  // time and date
    put_little_endian(directory, crc, 4);
    put_little_endian(directory, entry.zip64 ? kMax32 : packed.size(), 4);
    put_little_endian(directory, entry.zip64 ? kMax32 : entry.content.size(), 4);
    put_little_endian(directory, entry.name.size(), 2);
    put_little_endian(directory, extra.size(), 2);
    put_little_endian(directory, 0, 2);  // comment
    put_little_endian(directory, 0, 2);  // disk
    put_little_endian(directory, 0, 2);  // internal attributes
    put_little_endian(directory, 0, 4);  // external attributes
    put_little_endian(directory, entry.zip64 ? kMax32 : header_at, 4);
    directory += entry.name;
    directory += extra;
  }
  zip.directory_at = zip.bytes.size();
  zip.directory_size = directory.size();
  // Now that the directory starts at directory_at, each record's offset is shifted by it.
  for (auto& at : zip.entry_at) at += zip.directory_at;
  zip.bytes += directory;

  constexpr std::uint32_t kMax16 = 0xFFFF;
  if (zip64_ending) {
    // The Zip64 record starts at the current end of the archive, right after the directory, and
    // its locator points there.
    zip.bytes += zip64_end(zip.bytes.size(), entries.size(), zip.directory_size, zip.directory_at);
    zip.bytes += end_record(kMax16, kMax32, kMax32);
  } else {
    zip.bytes += end_record(entries.size(), zip.directory_size, zip.directory_at);
  }
  return zip;
}

std::string end_record(std::uint64_t entries, std::uint64_t directory_size,
                       std::uint64_t directory_at, std::uint64_t comment) {
  // Both disk numbers are 0 and the entry count is written twice, for this disk and in total; in 2
  // bytes, so counts above 0xFFFF are cut. Only the comment's length is written, never comment
  // bytes.
  std::string out = "PK\x05\x06";
  out.append(4, '\0');  // this disk, and the directory's
  put_little_endian(out, entries, 2);
  put_little_endian(out, entries, 2);
  put_little_endian(out, directory_size, 4);
  put_little_endian(out, directory_at, 4);
  put_little_endian(out, comment, 2);
  return out;
}

std::string zip64_end(std::uint64_t at, std::uint64_t entries, std::uint64_t directory_size,
                      std::uint64_t directory_at) {
  std::string out = "PK\x06\x06";
  // 44 counts the fields after this one: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8 bytes.
  put_little_endian(out, 44, 8);  // what follows this field
  put_little_endian(out, 45, 2);
  put_little_endian(out, 45, 2);
  out.append(8, '\0');  // disks
  put_little_endian(out, entries, 8);
  put_little_endian(out, entries, 8);
  put_little_endian(out, directory_size, 8);
  put_little_endian(out, directory_at, 8);
  // The locator: signature, disk of the Zip64 record (0), its offset `at`, and one disk in total.
  out += "PK\x06\x07";
  out.append(4, '\0');
  put_little_endian(out, at, 8);
  put_little_endian(out, 1, 4);
  return out;
}

// Each part uses the ZipEntry defaults, so all are deflated with no data descriptor or Zip64. The
// chain goes from _rels/.rels to xl/workbook.xml, then through rId1 in its relationships to the
// sheet.
std::vector<ZipEntry> one_cell_workbook() {
  const std::string package = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string document =
      "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  return {
      {.name = "[Content_Types].xml",
       .content =
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
      {.name = "_rels/.rels",
       .content = "<Relationships xmlns=\"" + package + "\"><Relationship Id=\"rId1\" Type=\"" +
                  document + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {.name = "xl/workbook.xml",
       .content = "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + document +
                  "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {.name = "xl/_rels/workbook.xml.rels",
       .content = "<Relationships xmlns=\"" + package + "\"><Relationship Id=\"rId1\" Type=\"" +
                  document + "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {.name = "xl/worksheets/sheet1.xml",
       .content = "<worksheet xmlns=\"" + main +
                  "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c>"
                  "</row></sheetData></worksheet>"},
  };
}

std::string archive_of_names(std::size_t names, std::size_t start_bytes, bool colliding) {
  auto parts = one_cell_workbook();
  const std::string start(start_bytes, 'n');
  for (std::size_t i = 0; i < names; ++i) {
    std::string name = start;
    if (colliding) {
      // Each of the 16 low bits of i adds 2 characters, giving 32: for i = 5, bits 0 and 2 add
      // "BA" and the other fourteen add "Ab". Names stay distinct for i below 65536.
      for (std::size_t bit = 0; bit < 16; ++bit) name += (i >> bit) & 1 ? "BA" : "Ab";
    } else {
      const std::string number = std::to_string(i);
      // The number is left-padded with zeros to 32 digits: i = 42 gives thirty zeros and "42".
      name += std::string(32 - number.size(), '0') + number;
    }
    parts.push_back({.name = std::move(name), .header_of_first = true});
  }
  // The classic end record counts entries in 2 bytes, so more than 65535 parts need the Zip64
  // ending: 65531 names plus the 5 workbook parts gives 65536, which switches it on.
  return write_zip(parts, parts.size() > 0xFFFF).bytes;
}

}  // namespace velmo::testing
