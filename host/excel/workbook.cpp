#include "host/excel/workbook.hpp"

#include <freexl.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>

#include "host/excel/compound_file.hpp"
#include "host/excel/xml_stream.hpp"

namespace velmo::excel {
namespace {

// Bounds for the archive of an .xlsx file. Real workbooks compress their XML
// ten to thirty times; a part that unpacks much further is a zip bomb or no
// workbook worth reading.
constexpr std::uint64_t kMaxRatio = 200;
constexpr std::uint64_t kRatioCheckedFrom = 1 << 20;
// The parts that are parsed whole (relationships, the workbook's sheet list)
// are a few kilobytes in real workbooks.
constexpr std::uint64_t kMaxWholePartBytes = 16 << 20;
// Excel's own limits of a workbook's number formats and cell formats.
constexpr std::size_t kMaxNumberFormats = 65'536;
constexpr std::size_t kMaxCellFormats = 65'536;

constexpr std::string_view kZipMagic = "PK\x03\x04";

// "AB12" -> 27 (0-based column); nullopt without letters.
std::optional<std::size_t> column_of(std::string_view reference) {
  std::size_t column = 0;
  std::size_t letters = 0;
  for (char c : reference) {
    if (c >= 'A' && c <= 'Z') {
      column = column * 26 + static_cast<std::size_t>(c - 'A' + 1);
    } else if (c >= 'a' && c <= 'z') {
      column = column * 26 + static_cast<std::size_t>(c - 'a' + 1);
    } else {
      break;
    }
    if (++letters > 3) throw WorkbookError("The workbook has a cell beyond the last column");
  }
  if (letters == 0) return std::nullopt;
  return column - 1;
}

std::optional<std::size_t> positive_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value == 0) {
    throw WorkbookError("The workbook has an invalid row or cell reference");
  }
  return value;
}

// Joins a relationship target to the folder of the part that names it.
std::string resolve_target(std::string_view base_folder, std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(base_folder) + std::string(target);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    const std::string part = joined.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

// FreeXL sets memory aside for every cell that a sheet's DIMENSION record
// declares before it reads a single one, so a few kilobytes of .xls could
// claim gigabytes. The declared sizes are read from the file first.
constexpr std::uint64_t kMaxDeclaredCells = 1ULL << 22;
// The cells that the sheets of the workbook stream `stream` declare, summed.
std::uint64_t declared_cells(std::string_view stream) {
  std::uint64_t cells = 0;
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    const std::uint32_t length = u16_at(stream, at + 2);
    if (u16_at(stream, at) == 0x0200 && at + 4 + length <= stream.size()) {
      const std::string_view body = stream.substr(at + 4, length);
      if (length >= 14) {
        cells += std::uint64_t{u32_at(body, 4)} * u16_at(body, 10);
      } else if (length >= 10) {
        cells += std::uint64_t{u16_at(body, 2)} * u16_at(body, 6);
      }
    }
    at += 4 + length;
  }
  return cells;
}

// What a number format shows of a number: nothing of a date, a date, a date
// and a time, or a time (the kinds that FreeXL tells apart).
enum class DateKind : std::uint8_t { kNone, kDate, kDateTime, kTime };

DateKind date_kind(bool date, bool time) {
  if (date) return time ? DateKind::kDateTime : DateKind::kDate;
  return time ? DateKind::kTime : DateKind::kNone;
}

DateKind builtin_date_kind(std::uint32_t id) {
  if ((id >= 14 && id <= 17) || (id >= 27 && id <= 31) || (id >= 34 && id <= 36) ||
      (id >= 50 && id <= 58)) {
    return DateKind::kDate;
  }
  if (id == 22) return DateKind::kDateTime;
  if ((id >= 18 && id <= 21) || id == 32 || id == 33 || (id >= 45 && id <= 47)) {
    return DateKind::kTime;
  }
  return DateKind::kNone;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The end of the literal that starts at `at` of a format code (a quoted text,
// an escaped, padded or fill character), or `at` when none starts there.
std::size_t past_literal(std::string_view code, std::size_t at) {
  if (code[at] == '"') {
    const auto close = code.find('"', at + 1);
    return close == std::string_view::npos ? code.size() : close + 1;
  }
  if (code[at] == '\\' || code[at] == '_' || code[at] == '*') return std::min(at + 2, code.size());
  return at;
}

// The next letter of the format code's first section from `at` on, outside
// literals and brackets; 0 when there is none.
char next_letter(std::string_view code, std::size_t at) {
  while (at < code.size() && code[at] != ';') {
    if (const std::size_t past = past_literal(code, at); past != at) {
      at = past;
    } else if (code[at] == '[') {
      const auto close = code.find(']', at);
      at = close == std::string_view::npos ? code.size() : close + 1;
    } else if (std::isalpha(static_cast<unsigned char>(code[at]))) {
      return lower(code[at]);
    } else {
      ++at;
    }
  }
  return 0;
}

// What the first section of a format code shows (the one for positive
// numbers). "m" is the minute right after an hour or before a second, and
// the month elsewhere; "[h]", "[mm]" and "[ss]" are elapsed times.
DateKind code_date_kind(std::string_view code) {
  bool date = false;
  bool time = false;
  char previous = 0;
  for (std::size_t at = 0; at < code.size() && code[at] != ';';) {
    if (const std::size_t past = past_literal(code, at); past != at) {
      at = past;
      continue;
    }
    const char c = lower(code[at]);
    if (c == '[') {
      const auto close = code.find(']', at);
      const std::string_view inside =
          code.substr(at + 1, close == std::string_view::npos ? 0 : close - at - 1);
      const char first = inside.empty() ? 0 : lower(inside.front());
      if ((first == 'h' || first == 'm' || first == 's') &&
          std::all_of(inside.begin(), inside.end(),
                      [first](char x) { return lower(x) == first; })) {
        time = true;
        previous = first;
      }
      at = close == std::string_view::npos ? code.size() : close + 1;
      continue;
    }
    if (c == 'y' || c == 'd') {
      date = true;
      previous = c;
    } else if (c == 'h' || c == 's') {
      time = true;
      previous = c;
    } else if (c == 'm') {
      std::size_t end = at;
      while (end < code.size() && lower(code[end]) == 'm') ++end;
      if (previous == 'h' || next_letter(code, end) == 's') {
        time = true;
      } else {
        date = true;
      }
      previous = 'm';
      at = end;
      continue;
    } else if (c == 'a') {
      std::string rest(code.substr(at, 5));
      for (auto& x : rest) x = lower(x);
      if (rest.starts_with("am/pm") || rest.starts_with("a/p")) {
        time = true;
        at += rest.starts_with("am/pm") ? 5 : 3;
        continue;
      }
    }
    ++at;
  }
  return date_kind(date, time);
}

// The date and time of a serial number as FreeXL gives them for an .xls
// cell; nullopt for a number that is no day of the years 1 to 9999 of the
// workbook's calendar. Rounded to the second.
std::optional<std::string> date_text(double serial, DateKind kind, bool date1904) {
  // The last serial of 9999-12-31 in each date system, plus one.
  const double end = date1904 ? 2'957'004 : 2'958'466;
  if (!(serial >= 0) || serial >= end) return std::nullopt;
  const auto seconds = static_cast<std::int64_t>(std::llround(serial * 86'400));
  std::int64_t days = seconds / 86'400;
  const std::int64_t of_day = seconds % 86'400;
  if (days >= static_cast<std::int64_t>(end)) return std::nullopt;
  char buffer[32];
  std::string date;
  if (!date1904 && days == 60) {
    date = "1900-02-29";  // the day that Excel's 1900 calendar has and no other
  } else {
    using namespace std::chrono;
    // Day 0 of the 1900 calendar, which no calendar has, reads as FreeXL
    // reads it: 1900-01-01.
    if (!date1904 && days == 0) days = 1;
    const sys_days epoch =
        date1904 ? sys_days(1904y / January / 1)
                 : (days < 60 ? sys_days(1899y / December / 31) : sys_days(1899y / December / 30));
    const year_month_day day(epoch + std::chrono::days(days));
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    date = buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", static_cast<int>(of_day / 3600),
                static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60));
  switch (kind) {
    case DateKind::kDate:
      return date;
    case DateKind::kDateTime:
      return date + " " + buffer;
    case DateKind::kTime:
      return std::string(buffer);
    case DateKind::kNone:
      break;
  }
  return std::nullopt;
}

// A number as a cell of the format `kind` shows it.
std::string shown_number(double number, DateKind kind, bool date1904) {
  if (kind != DateKind::kNone) {
    if (auto date = date_text(number, kind, date1904)) return *std::move(date);
  }
  return number_text(number);
}

// Charges every read of one workbook against the limits of workbook.hpp.
class Budget {
 public:
  void inflated(std::uint64_t bytes) {
    charge(inflated_, bytes, kMaxInflatedBytes, "unpacks to more bytes");
  }
  void cell() { charge(cells_, 1, kMaxCellsRead, "has more filled cells"); }
  void row() { charge(rows_, 1, kMaxRowsRead, "has more rows"); }
  void text(std::uint64_t bytes) { charge(text_, bytes, kMaxTextBytes, "holds more text"); }
  void shared_string(std::uint64_t bytes) {
    charge(shared_strings_, 1, kMaxSharedStrings, "holds more distinct texts");
    text(bytes);
  }

 private:
  static void charge(std::uint64_t& used, std::uint64_t amount, std::uint64_t limit,
                     std::string_view what) {
    used += amount;
    if (used > limit) {
      throw WorkbookError("The workbook " + std::string(what) + " than an upload may (" +
                          std::to_string(limit) + ")");
    }
  }

  std::uint64_t inflated_ = 0;
  std::uint64_t cells_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t text_ = 0;
  std::uint64_t shared_strings_ = 0;
};

}  // namespace

std::string number_text(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  std::array<char, 32> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return error == std::errc() ? std::string(buffer.data(), end) : std::string();
}

class Workbook::Format {
 public:
  virtual ~Format() = default;
  const std::vector<std::string>& sheet_names() const { return sheet_names_; }
  // With `resolve_text` false, shared strings are not looked up: such a cell
  // is only known to be non-empty.
  virtual void read_sheet(std::size_t sheet, std::size_t columns, bool resolve_text,
                          const RowCallback& on_row) = 0;
  virtual std::size_t row_count_hint(std::size_t sheet) = 0;

  std::size_t sheet_index(std::string_view name) const {
    for (std::size_t i = 0; i < sheet_names_.size(); ++i) {
      if (sheet_names_[i] == name) return i;
    }
    throw WorkbookError("The workbook has no sheet named \"" + std::string(name) + "\"");
  }

 protected:
  std::vector<std::string> sheet_names_;
  Budget budget_;
};

namespace {

class XlsxFormat final : public Workbook::Format {
 public:
  explicit XlsxFormat(const std::string& path) {
    int error = 0;
    archive_ = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive_ == nullptr) throw WorkbookError("The file is not a readable workbook");
    try {
      load_structure();
    } catch (...) {
      zip_discard(archive_);
      throw;
    }
  }
  ~XlsxFormat() override { zip_discard(archive_); }

  void read_sheet(std::size_t sheet, std::size_t columns, bool resolve_text,
                  const RowCallback& on_row) override {
    if (resolve_text) load_shared_strings();
    PartReader part(*this, sheet_paths_[sheet]);
    XmlStream xml([&part](char* buffer, std::size_t size) { return part.read(buffer, size); });

    std::vector<std::string> cells(columns);
    std::size_t row = 0;     // 1-based number of the current row
    std::size_t column = 0;  // 1-based number of the current cell's column
    bool row_has_value = false;
    std::string cell_type;
    std::size_t cell_format = 0;
    std::string value;  // text of <v>, or of <t> of an inline string
    bool in_cell = false;
    int capture = 0;  // > 0 inside <v> or a <t> that counts
    int phonetic_depth = 0;
    for (;;) {
      const auto event = xml.next();
      if (event == XmlStream::Event::kEndOfDocument) break;
      const std::string_view name = xml.name();
      if (event == XmlStream::Event::kStart) {
        if (name == "row") {
          const auto number = positive_number(xml.attribute("r"));
          row = number ? *number : row + 1;
          if (row > kMaxRows) throw WorkbookError("The sheet has more rows than a workbook holds");
          column = 0;
          row_has_value = false;
          std::fill(cells.begin(), cells.end(), std::string());
        } else if (name == "c") {
          const auto reference = xml.attribute("r");
          const auto from_reference = reference ? column_of(*reference) : std::nullopt;
          column = from_reference ? *from_reference + 1 : column + 1;
          if (column > kMaxColumns)
            throw WorkbookError("The sheet has a cell beyond the last column");
          cell_type = xml.attribute("t").value_or("n");
          const std::string style = xml.attribute("s").value_or("0");
          cell_format = 0;
          std::from_chars(style.data(), style.data() + style.size(), cell_format);
          value.clear();
          in_cell = true;
        } else if (name == "rPh") {
          ++phonetic_depth;
        } else if (in_cell && phonetic_depth == 0 && (name == "v" || name == "t")) {
          ++capture;
        }
      } else if (event == XmlStream::Event::kText) {
        if (capture > 0) value += xml.text();
      } else if (name == "rPh") {
        --phonetic_depth;
      } else if (name == "v" || name == "t") {
        if (capture > 0) --capture;
      } else if (name == "c" && in_cell) {
        in_cell = false;
        std::string text = cell_text(cell_type, std::move(value), cell_format, resolve_text);
        value.clear();
        if (!text.empty()) {
          budget_.cell();
          row_has_value = true;
          if (column - 1 < columns) {
            budget_.text(text.size());
            cells[column - 1] = std::move(text);
          }
        }
      } else if (name == "row" && row_has_value) {
        budget_.row();
        if (!on_row(row - 1, cells)) return;
      }
    }
  }

  std::size_t row_count_hint(std::size_t sheet) override {
    PartReader part(*this, sheet_paths_[sheet]);
    XmlStream xml([&part](char* buffer, std::size_t size) { return part.read(buffer, size); });
    for (;;) {
      const auto event = xml.next();
      if (event == XmlStream::Event::kEndOfDocument) return 0;
      if (event != XmlStream::Event::kStart) continue;
      if (xml.name() == "sheetData") return 0;
      if (xml.name() == "dimension") {
        const std::string ref = xml.attribute("ref").value_or("");
        const std::size_t digits = ref.find_last_not_of("0123456789");
        std::size_t rows = 0;
        const char* first = ref.data() + (digits == std::string::npos ? 0 : digits + 1);
        std::from_chars(first, ref.data() + ref.size(), rows);
        return std::min(rows, kMaxRows);
      }
    }
  }

 private:
  // One part of the archive, unpacked while it is read, within the bounds.
  class PartReader {
   public:
    PartReader(XlsxFormat& format, const std::string& name,
               std::uint64_t max_bytes = kMaxInflatedBytes)
        : budget_(format.budget_) {
      zip_stat_t stat;
      zip_stat_init(&stat);
      if (zip_stat(format.archive_, name.c_str(), ZIP_FL_NOCASE, &stat) != 0) {
        throw WorkbookError("The workbook lacks its part " + name);
      }
      const bool sizes_known = (stat.valid & ZIP_STAT_SIZE) && (stat.valid & ZIP_STAT_COMP_SIZE);
      if (!sizes_known || stat.size > max_bytes ||
          (stat.size > kRatioCheckedFrom &&
           stat.size / std::max<zip_uint64_t>(stat.comp_size, 1) > kMaxRatio)) {
        throw WorkbookError("The workbook unpacks to an unreasonable size");
      }
      limit_ = stat.size;
      file_ = zip_fopen_index(format.archive_, stat.index, 0);
      if (file_ == nullptr) throw WorkbookError("The workbook's part " + name + " cannot be read");
    }
    ~PartReader() { zip_fclose(file_); }
    PartReader(const PartReader&) = delete;
    PartReader& operator=(const PartReader&) = delete;

    std::size_t read(char* buffer, std::size_t size) {
      const zip_int64_t got = zip_fread(file_, buffer, size);
      if (got < 0) throw WorkbookError("The workbook is damaged");
      total_ += static_cast<std::uint64_t>(got);
      // The stored size is the archive's claim; the bytes are the truth.
      if (total_ > limit_) throw WorkbookError("The workbook unpacks to an unreasonable size");
      budget_.inflated(static_cast<std::uint64_t>(got));
      return static_cast<std::size_t>(got);
    }

    std::string read_all() {
      std::string out;
      std::array<char, 64 * 1024> chunk{};
      for (std::size_t got; (got = read(chunk.data(), chunk.size())) > 0;)
        out.append(chunk.data(), got);
      return out;
    }

   private:
    Budget& budget_;
    zip_file_t* file_ = nullptr;
    std::uint64_t limit_ = 0;
    std::uint64_t total_ = 0;
  };

  bool has_part(const std::string& name) const {
    return zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE) >= 0;
  }

  pugi::xml_document parse_part(const std::string& name) {
    PartReader part(*this, name, kMaxWholePartBytes);
    const std::string text = part.read_all();
    pugi::xml_document document;
    // The default options expand no entities beyond the predefined ones and
    // never read a DTD.
    if (!document.load_buffer(text.data(), text.size())) {
      throw WorkbookError("The workbook's part " + name + " is not valid XML");
    }
    return document;
  }

  static std::string_view local(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
  }

  static pugi::xml_node child(pugi::xml_node node, std::string_view name) {
    for (auto item : node.children()) {
      if (local(item.name()) == name) return item;
    }
    return {};
  }

  // Relationship id -> (type, resolved target) of the part at `part_path`.
  std::vector<std::array<std::string, 3>> relationships(const std::string& part_path) {
    const auto slash = part_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : part_path.substr(0, slash + 1);
    const std::string rels_path = folder + "_rels/" + part_path.substr(slash + 1) + ".rels";
    std::vector<std::array<std::string, 3>> out;
    if (!has_part(rels_path)) return out;
    const auto document = parse_part(rels_path);
    for (auto item : child(document, "Relationships").children()) {
      if (local(item.name()) != "Relationship") continue;
      out.push_back({item.attribute("Id").value(), item.attribute("Type").value(),
                     resolve_target(folder, item.attribute("Target").value())});
    }
    return out;
  }

  void load_structure() {
    std::string workbook_path = "xl/workbook.xml";
    for (const auto& [id, type, target] : relationships("")) {
      if (type.ends_with("/officeDocument")) workbook_path = target;
    }
    if (!has_part(workbook_path)) throw WorkbookError("The file is not a readable workbook");
    const auto rels = relationships(workbook_path);
    std::string styles_path;
    for (const auto& [id, type, target] : rels) {
      if (type.ends_with("/sharedStrings")) shared_strings_path_ = target;
      if (type.ends_with("/styles")) styles_path = target;
    }
    const auto document = parse_part(workbook_path);
    const std::string_view date1904 =
        child(child(document, "workbook"), "workbookPr").attribute("date1904").value();
    date1904_ = date1904 == "1" || date1904 == "true";
    for (auto sheet : child(child(document, "workbook"), "sheets").children()) {
      if (local(sheet.name()) != "sheet") continue;
      std::string rel_id;
      for (auto attribute : sheet.attributes()) {
        if (local(attribute.name()) == "id") rel_id = attribute.value();
      }
      std::string target;
      for (const auto& [id, type, path] : rels) {
        if (id == rel_id) target = path;
      }
      if (target.empty()) throw WorkbookError("The workbook names a sheet that it lacks");
      sheet_names_.emplace_back(sheet.attribute("name").value());
      sheet_paths_.push_back(std::move(target));
    }
    if (!styles_path.empty() && has_part(styles_path)) load_styles(styles_path);
  }

  // What each cell format (cellXfs) shows of a number.
  void load_styles(const std::string& path) {
    PartReader part(*this, path);
    XmlStream xml([&part](char* buffer, std::size_t size) { return part.read(buffer, size); });
    std::unordered_map<std::uint32_t, DateKind> custom;
    const auto format_kind = [&custom](std::uint32_t id) {
      const auto found = custom.find(id);
      return found != custom.end() ? found->second : builtin_date_kind(id);
    };
    const auto number_format_id = [&xml] {
      std::uint32_t id = 0;
      const std::string text = xml.attribute("numFmtId").value_or("0");
      std::from_chars(text.data(), text.data() + text.size(), id);
      return id;
    };
    int in_cell_formats = 0;
    for (;;) {
      const auto event = xml.next();
      if (event == XmlStream::Event::kEndOfDocument) break;
      const std::string_view name = xml.name();
      if (event == XmlStream::Event::kStart) {
        if (name == "numFmt") {
          if (custom.size() == kMaxNumberFormats) {
            throw WorkbookError("The workbook has more number formats than a workbook holds");
          }
          custom.emplace(number_format_id(),
                         code_date_kind(xml.attribute("formatCode").value_or("")));
        } else if (name == "cellXfs") {
          ++in_cell_formats;
        } else if (name == "xf" && in_cell_formats > 0) {
          if (cell_formats_.size() == kMaxCellFormats) {
            throw WorkbookError("The workbook has more cell formats than a workbook holds");
          }
          cell_formats_.push_back(format_kind(number_format_id()));
        }
      } else if (event == XmlStream::Event::kEnd && name == "cellXfs") {
        --in_cell_formats;
      }
    }
  }

  void load_shared_strings() {
    if (strings_loaded_) return;
    strings_loaded_ = true;
    if (shared_strings_path_.empty() || !has_part(shared_strings_path_)) return;
    PartReader part(*this, shared_strings_path_);
    XmlStream xml([&part](char* buffer, std::size_t size) { return part.read(buffer, size); });
    std::string current;
    shared_ends_.clear();
    shared_text_.clear();
    bool in_item = false;
    int capture = 0;
    int phonetic_depth = 0;
    for (;;) {
      const auto event = xml.next();
      if (event == XmlStream::Event::kEndOfDocument) break;
      const std::string_view name = xml.name();
      if (event == XmlStream::Event::kStart) {
        if (name == "si") {
          in_item = true;
          current.clear();
        } else if (name == "rPh") {
          ++phonetic_depth;
        } else if (in_item && phonetic_depth == 0 && name == "t") {
          ++capture;
        }
      } else if (event == XmlStream::Event::kText) {
        if (capture > 0) current += xml.text();
      } else if (name == "rPh") {
        --phonetic_depth;
      } else if (name == "t") {
        if (capture > 0) --capture;
      } else if (name == "si") {
        in_item = false;
        current = decode_cell_escapes(std::move(current));
        budget_.shared_string(current.size() + sizeof(std::uint32_t));
        shared_text_ += current;
        shared_ends_.push_back(static_cast<std::uint32_t>(shared_text_.size()));
        current.clear();
      }
    }
  }

  std::string cell_text(const std::string& type, std::string value, std::size_t format,
                        bool resolve_text) const {
    if (type == "s") {
      if (value.empty()) return value;
      if (!resolve_text) return "s";
      std::size_t index = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), index);
      if (error != std::errc() || end != value.data() + value.size() ||
          index >= shared_ends_.size()) {
        throw WorkbookError("The workbook refers to a text it does not hold");
      }
      const std::size_t start = index == 0 ? 0 : shared_ends_[index - 1];
      return shared_text_.substr(start, shared_ends_[index] - start);
    }
    if (type == "b") return value.empty() ? value : (value == "0" ? "FALSE" : "TRUE");
    if (type == "n") {
      double number = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (!value.empty() && error == std::errc() && end == value.data() + value.size()) {
        return shown_number(number,
                            format < cell_formats_.size() ? cell_formats_[format] : DateKind::kNone,
                            date1904_);
      }
    }
    if (type == "inlineStr" || type == "str") return decode_cell_escapes(std::move(value));
    return value;  // e, and numbers in a form of their own
  }

  zip_t* archive_ = nullptr;
  std::vector<std::string> sheet_paths_;
  std::string shared_strings_path_;
  // The shared strings one after another, and where each ends: one block
  // rather than a string object per text.
  std::string shared_text_;
  std::vector<std::uint32_t> shared_ends_;
  bool strings_loaded_ = false;
  std::vector<DateKind> cell_formats_;
  bool date1904_ = false;
};

// The records of a BIFF8 workbook stream (.xls of Excel 97 and later) that
// hold sheets, texts, formats and cell values.
enum BiffRecord : std::uint32_t {
  kBof = 0x0809,
  kEof = 0x000A,
  kContinue = 0x003C,
  kDateMode = 0x0022,
  kFormat = 0x041E,
  kXf = 0x00E0,
  kBoundSheet = 0x0085,
  kSst = 0x00FC,
  kDimension = 0x0200,
  kLabelSst = 0x00FD,
  kLabel = 0x0204,
  kRichLabel = 0x00D6,
  kNumber = 0x0203,
  kRk = 0x027E,
  kMulRk = 0x00BD,
  kBoolErr = 0x0205,
  kFormula = 0x0006,
  kFormulaText = 0x0207,
};
constexpr std::uint32_t kBiff8Version = 0x0600;
constexpr std::uint32_t kVisualBasicModule = 6;

struct Record {
  std::uint32_t type;
  std::string_view body;
  std::size_t next;  // where the record after it starts
};

Record record_at(std::string_view stream, std::size_t at) {
  const std::uint32_t type = u16_at(stream, at);
  const std::uint32_t length = u16_at(stream, at + 2);
  if (stream.size() - at - 4 < length) damaged();
  return {type, stream.substr(at + 4, length), at + 4 + length};
}

// The body of a record read on into the CONTINUE records after it, which
// carry what did not fit in one record. The characters of a text that run
// over into a CONTINUE record start it with a byte that tells their width
// again; nothing else does.
class ContinuedRecord {
 public:
  ContinuedRecord(std::string_view stream, const Record& record, std::size_t from)
      : stream_(stream), body_(record.body), next_(record.next), at_(from) {
    if (at_ > body_.size()) damaged();
  }

  bool at_end() const {
    return at_ == body_.size() && (next_ >= stream_.size() || u16_at(stream_, next_) != kContinue);
  }

  std::uint32_t byte() {
    while (at_ == body_.size()) advance();
    return static_cast<unsigned char>(body_[at_++]);
  }
  std::uint32_t u16() { return byte() | byte() << 8; }
  std::uint32_t u32() { return u16() | u16() << 16; }

  void skip(std::uint64_t bytes) {
    while (bytes > 0) {
      while (at_ == body_.size()) advance();
      const std::size_t step =
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes, body_.size() - at_));
      at_ += step;
      bytes -= step;
    }
  }

  // A text of `characters` characters, 16-bit ones when bit 0 of `flags` is
  // set and 8-bit ones (the first 256 code points) otherwise, as UTF-8.
  std::string text(std::size_t characters, std::uint32_t flags) {
    std::vector<std::uint32_t> units;
    units.reserve(characters);
    bool wide = (flags & 1) != 0;
    while (units.size() < characters) {
      if (at_ == body_.size()) {
        advance();
        wide = (byte() & 1) != 0;
      }
      const std::size_t width = wide ? 2 : 1;
      const std::size_t here = std::min(characters - units.size(), (body_.size() - at_) / width);
      if (here == 0) damaged();
      for (std::size_t i = 0; i < here; ++i, at_ += width) {
        units.push_back(wide ? u16_at(body_, at_) : static_cast<unsigned char>(body_[at_]));
      }
    }
    std::string out;
    out.reserve(characters);
    for (std::size_t i = 0; i < units.size(); ++i) {
      const std::uint32_t unit = units[i];
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
          units[i + 1] <= 0xDFFF) {
        append_utf8(0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00), out);
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        append_utf8(0xFFFD, out);  // half a pair stands for no character
      } else {
        append_utf8(unit, out);
      }
    }
    return out;
  }

  // A text as most records hold it: its length in characters (a byte or
  // two), a byte of flags, the characters.
  std::string counted_text(bool one_byte_length) {
    const std::size_t characters = one_byte_length ? byte() : u16();
    return text(characters, byte());
  }

 private:
  void advance() {
    if (next_ >= stream_.size()) damaged();
    const Record more = record_at(stream_, next_);
    if (more.type != kContinue) damaged();
    body_ = more.body;
    next_ = more.next;
    at_ = 0;
  }

  std::string_view stream_;
  std::string_view body_;
  std::size_t next_;
  std::size_t at_;
};

double double_at(std::string_view bytes, std::size_t at) {
  return std::bit_cast<double>(std::uint64_t{u32_at(bytes, at)} |
                               std::uint64_t{u32_at(bytes, at + 4)} << 32);
}

// A number in the packed form of RK cells: the top 30 bits of a double or a
// 30-bit integer, either of them possibly a hundredfold.
double rk_number(std::uint32_t rk) {
  const double value = (rk & 2) != 0 ? static_cast<double>(static_cast<std::int32_t>(rk) >> 2)
                                     : std::bit_cast<double>(std::uint64_t{rk & ~3U} << 32);
  return (rk & 1) != 0 ? value / 100 : value;
}

std::string error_text(std::uint32_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    default:
      return "#N/A";
  }
}

// An .xls file of Excel 97 and later, read by ourselves from its workbook
// stream: every cell kind that an .xlsx file has, texts of any length
// (continued over several records), booleans and the last results of
// formulas included.
class Biff8Format final : public Workbook::Format {
 public:
  explicit Biff8Format(std::string stream) : stream_(std::move(stream)) {
    // The stream is held whole while the workbook is read.
    budget_.inflated(stream_.size());
    std::unordered_map<std::uint32_t, DateKind> custom;
    std::vector<std::uint32_t> cell_format_ids;
    for (std::size_t at = record_at(stream_, 0).next; at < stream_.size();) {
      const Record record = record_at(stream_, at);
      at = record.next;
      const std::string_view body = record.body;
      if (record.type == kEof) break;
      switch (record.type) {
        case kDateMode:
          date1904_ = u16_at(body, 0) == 1;
          break;
        case kFormat: {
          if (custom.size() == kMaxNumberFormats) {
            throw WorkbookError("The workbook has more number formats than a workbook holds");
          }
          ContinuedRecord code(stream_, record, 2);
          custom[u16_at(body, 0)] = code_date_kind(code.counted_text(false));
          break;
        }
        case kXf:
          if (cell_format_ids.size() == kMaxCellFormats) {
            throw WorkbookError("The workbook has more cell formats than a workbook holds");
          }
          cell_format_ids.push_back(u16_at(body, 2));
          break;
        case kBoundSheet: {
          if (u16_at(body, 4) >> 8 == kVisualBasicModule) break;
          ContinuedRecord name(stream_, record, 6);
          sheet_names_.push_back(name.counted_text(true));
          sheet_offsets_.push_back(u32_at(body, 0));
          break;
        }
        case kSst:
          load_shared_strings(record);
          break;
        default:
          break;
      }
    }
    for (const auto id : cell_format_ids) {
      const auto found = custom.find(id);
      cell_formats_.push_back(found != custom.end() ? found->second : builtin_date_kind(id));
    }
  }

  std::size_t row_count_hint(std::size_t sheet) override {
    std::size_t rows = 0;
    walk_sheet(sheet, [&rows](const Record& record) {
      if (record.type != kDimension) return true;
      rows = std::min<std::size_t>(u32_at(record.body, 4), kMaxRows);
      return false;
    });
    return rows;
  }

  void read_sheet(std::size_t sheet, std::size_t columns, bool,
                  const RowCallback& on_row) override {
    std::vector<std::string> cells(columns);
    std::optional<std::size_t> row;  // of the cells gathered so far
    bool stopped = false;
    const auto hand_over = [&] {
      budget_.row();
      stopped = !on_row(*row, cells);
      std::fill(cells.begin(), cells.end(), std::string());
      return !stopped;
    };
    // Rows come in order, as every writer of the format stores them; a
    // cell of an earlier row than the last is a damaged sheet.
    const auto put = [&](std::size_t row_number, std::size_t column, std::string text) {
      if (text.empty()) return true;
      if (column >= kMaxColumns) throw WorkbookError("The sheet has a cell beyond the last column");
      if (row && row_number < *row) damaged();
      if (row && row_number > *row && !hand_over()) return false;
      row = row_number;
      budget_.cell();
      if (column < columns) {
        budget_.text(text.size());
        cells[column] = std::move(text);
      }
      return true;
    };
    // A formula whose result is a text gives it in the record after it.
    std::optional<std::pair<std::size_t, std::size_t>> text_result;
    walk_sheet(sheet, [&](const Record& record) {
      const std::string_view body = record.body;
      switch (record.type) {
        case kLabelSst: {
          const std::uint32_t index = u32_at(body, 6);
          if (index >= shared_ends_.size()) {
            throw WorkbookError("The workbook refers to a text it does not hold");
          }
          const std::size_t start = index == 0 ? 0 : shared_ends_[index - 1];
          return put(u16_at(body, 0), u16_at(body, 2),
                     shared_text_.substr(start, shared_ends_[index] - start));
        }
        case kLabel:
        case kRichLabel:
          return put(u16_at(body, 0), u16_at(body, 2),
                     ContinuedRecord(stream_, record, 6).counted_text(false));
        case kNumber:
          return put(u16_at(body, 0), u16_at(body, 2), number(double_at(body, 6), u16_at(body, 4)));
        case kRk:
          return put(u16_at(body, 0), u16_at(body, 2),
                     number(rk_number(u32_at(body, 6)), u16_at(body, 4)));
        case kMulRk: {
          if (body.size() < 6) damaged();
          const std::size_t first = u16_at(body, 2);
          for (std::size_t i = 0; 4 + 6 * i + 6 <= body.size() - 2; ++i) {
            if (!put(u16_at(body, 0), first + i,
                     number(rk_number(u32_at(body, 6 + 6 * i)), u16_at(body, 4 + 6 * i)))) {
              return false;
            }
          }
          return true;
        }
        case kBoolErr:
          return put(u16_at(body, 0), u16_at(body, 2), result_text(u16_at(body, 6)));
        case kFormula:
          text_result.reset();
          if (u16_at(body, 12) != 0xFFFF) {
            return put(u16_at(body, 0), u16_at(body, 2),
                       number(double_at(body, 6), u16_at(body, 4)));
          }
          switch (u16_at(body, 6) & 0xFF) {
            case 0:
              text_result.emplace(u16_at(body, 0), u16_at(body, 2));
              return true;
            case 1:
              return put(u16_at(body, 0), u16_at(body, 2),
                         u16_at(body, 8) & 0xFF ? "TRUE" : "FALSE");
            case 2:
              return put(u16_at(body, 0), u16_at(body, 2), error_text(u16_at(body, 8) & 0xFF));
            default:
              return true;  // an empty text
          }
        case kFormulaText: {
          if (!text_result) return true;
          const auto [row_number, column] = *text_result;
          text_result.reset();
          return put(row_number, column, ContinuedRecord(stream_, record, 0).counted_text(false));
        }
        default:
          return true;
      }
    });
    if (row && !stopped) hand_over();
  }

 private:
  // The text of a BOOLERR value: its value byte, then whether it is an error.
  static std::string result_text(std::uint32_t value_and_kind) {
    const std::uint32_t value = value_and_kind & 0xFF;
    if ((value_and_kind >> 8) != 0) return error_text(value);
    return value != 0 ? "TRUE" : "FALSE";
  }

  std::string number(double value, std::uint32_t format) const {
    return shown_number(
        value, format < cell_formats_.size() ? cell_formats_[format] : DateKind::kNone, date1904_);
  }

  // Calls `visit` with each record of the sheet's own substream (those of
  // charts and other objects inside it left out) until it returns false.
  // Every record walked is charged, so that sheet entries that all name one
  // substream cost what reading it that often costs.
  template <typename Visit>
  void walk_sheet(std::size_t sheet, const Visit& visit) {
    const std::size_t start = sheet_offsets_[sheet];
    if (start >= stream_.size() || record_at(stream_, start).type != kBof) damaged();
    std::size_t depth = 0;
    for (std::size_t at = record_at(stream_, start).next; at < stream_.size();) {
      const Record record = record_at(stream_, at);
      budget_.inflated(record.next - at);
      at = record.next;
      if (record.type == kBof) {
        ++depth;
      } else if (record.type == kEof) {
        if (depth == 0) return;
        --depth;
      } else if (depth == 0 && !visit(record)) {
        return;
      }
    }
  }

  // The shared texts, one after another, and where each ends. The count the
  // record gives is a claim: only texts that are there are read.
  void load_shared_strings(const Record& record) {
    ContinuedRecord in(stream_, record, 0);
    in.u32();
    const std::uint32_t count = in.u32();
    for (std::uint32_t i = 0; i < count && !in.at_end(); ++i) {
      const std::size_t characters = in.u16();
      const std::uint32_t flags = in.byte();
      const std::uint32_t runs = (flags & 8) != 0 ? in.u16() : 0;
      const std::uint32_t phonetic = (flags & 4) != 0 ? in.u32() : 0;
      const std::string text = in.text(characters, flags);
      in.skip(std::uint64_t{4} * runs + phonetic);
      budget_.shared_string(text.size() + sizeof(std::uint32_t));
      shared_text_ += text;
      shared_ends_.push_back(static_cast<std::uint32_t>(shared_text_.size()));
    }
  }

  std::string stream_;
  std::vector<std::uint32_t> sheet_offsets_;
  std::string shared_text_;
  std::vector<std::uint32_t> shared_ends_;
  std::vector<DateKind> cell_formats_;
  bool date1904_ = false;
};

// An .xls file of the formats before Excel 97 (BIFF5 and BIFF7), read with
// FreeXL.
class XlsFormat final : public Workbook::Format {
 public:
  XlsFormat(const std::string& path, std::string_view stream) {
    if (declared_cells(stream) > kMaxDeclaredCells) {
      throw WorkbookError("The workbook declares more cells than an upload may hold");
    }
    if (freexl_open(path.c_str(), &handle_) != FREEXL_OK) {
      if (handle_ != nullptr) freexl_close(handle_);
      throw WorkbookError("The file is not a readable workbook");
    }
    unsigned int count = 0;
    if (freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) {
      freexl_close(handle_);
      throw WorkbookError("The workbook is damaged");
    }
    for (unsigned int i = 0; i < count; ++i) {
      const char* name = nullptr;
      if (freexl_get_worksheet_name(handle_, static_cast<unsigned short>(i), &name) != FREEXL_OK) {
        freexl_close(handle_);
        throw WorkbookError("The workbook is damaged");
      }
      sheet_names_.emplace_back(name == nullptr ? "" : name);
    }
  }
  ~XlsFormat() override { freexl_close(handle_); }

  std::size_t row_count_hint(std::size_t sheet) override {
    unsigned int rows = 0;
    unsigned short width = 0;
    if (freexl_select_active_worksheet(handle_, static_cast<unsigned short>(sheet)) != FREEXL_OK ||
        freexl_worksheet_dimensions(handle_, &rows, &width) != FREEXL_OK) {
      return 0;
    }
    return rows;
  }

  void read_sheet(std::size_t sheet, std::size_t columns, bool,
                  const RowCallback& on_row) override {
    unsigned int rows = 0;
    unsigned short width = 0;
    if (freexl_select_active_worksheet(handle_, static_cast<unsigned short>(sheet)) != FREEXL_OK ||
        freexl_worksheet_dimensions(handle_, &rows, &width) != FREEXL_OK) {
      throw WorkbookError("The workbook is damaged");
    }
    std::vector<std::string> cells(columns);
    for (unsigned int row = 0; row < rows; ++row) {
      bool row_has_value = false;
      std::fill(cells.begin(), cells.end(), std::string());
      for (unsigned short column = 0; column < width; ++column) {
        FreeXL_CellValue cell;
        if (freexl_get_cell_value(handle_, row, column, &cell) != FREEXL_OK) {
          throw WorkbookError("The workbook is damaged");
        }
        std::string text;
        switch (cell.type) {
          case FREEXL_CELL_INT:
            text = std::to_string(cell.value.int_value);
            break;
          case FREEXL_CELL_DOUBLE:
            text = number_text(cell.value.double_value);
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            text = cell.value.text_value == nullptr ? "" : cell.value.text_value;
            break;
          default:
            break;
        }
        if (text.empty()) continue;
        budget_.cell();
        row_has_value = true;
        if (column < columns) {
          budget_.text(text.size());
          cells[column] = std::move(text);
        }
      }
      if (!row_has_value) continue;
      budget_.row();
      if (!on_row(row, cells)) return;
    }
  }

 private:
  const void* handle_ = nullptr;
};

}  // namespace

Workbook::Workbook(std::unique_ptr<Format> format) : format_(std::move(format)) {}
Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

Workbook Workbook::open(const std::string& path) {
  std::array<char, 8> magic{};
  {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw WorkbookError("The workbook cannot be opened");
    file.read(magic.data(), magic.size());
  }
  const std::string_view head(magic.data(), magic.size());
  if (head.starts_with(kZipMagic)) return Workbook(std::make_unique<XlsxFormat>(path));
  if (head == kCompoundFileMagic) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    if (size > kMaxInflatedBytes) {
      throw WorkbookError("The workbook is larger than an upload may be (" +
                          std::to_string(kMaxInflatedBytes) + " bytes)");
    }
    in.seekg(0);
    std::string file(size, '\0');
    in.read(file.data(), static_cast<std::streamsize>(size));
    file.resize(static_cast<std::size_t>(in.gcount()));
    std::string stream = workbook_stream(file);
    if (record_at(stream, 0).type != kBof) {
      throw WorkbookError("The file is not a readable workbook");
    }
    if (u16_at(record_at(stream, 0).body, 0) == kBiff8Version) {
      return Workbook(std::make_unique<Biff8Format>(std::move(stream)));
    }
    return Workbook(std::make_unique<XlsFormat>(path, stream));
  }
  throw WorkbookError("The file is not a workbook (.xlsx or .xls)");
}

const std::vector<std::string>& Workbook::sheet_names() const { return format_->sheet_names(); }

void Workbook::read_sheet(std::string_view sheet, std::size_t columns, const RowCallback& on_row) {
  format_->read_sheet(format_->sheet_index(sheet), columns, true, on_row);
}

std::size_t Workbook::row_count_hint(std::string_view sheet) {
  return format_->row_count_hint(format_->sheet_index(sheet));
}

std::size_t Workbook::column_count(std::string_view sheet) {
  std::size_t width = 0;
  const RowCallback measure = [&width](std::size_t, const std::vector<std::string>& cells) {
    for (std::size_t i = cells.size(); i > 0; --i) {
      if (!cells[i - 1].empty()) {
        width = i;
        break;
      }
    }
    return false;
  };
  format_->read_sheet(format_->sheet_index(sheet), kMaxColumns, false, measure);
  return width;
}

}  // namespace velmo::excel
