#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "host/excel/reader.hpp"
#include "host/excel/xml_stream.hpp"
#include "host/excel/zip_archive.hpp"

namespace velmo::excel {
namespace {

// The bytes of a cell's text kept when only whether it is empty matters.
constexpr std::size_t kPeekBytes = 64;

// Bounds for the archive of an .xlsx file. Real workbooks compress their XML
// ten to thirty times; a part that unpacks much further is a zip bomb or no
// workbook worth reading.
constexpr std::uint64_t kMaxRatio = 200;
constexpr std::uint64_t kRatioCheckedFrom = 1 << 20;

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

// Joins a relationship target to the folder of the part that names it. The
// result is built in place, so that a target of many steps costs no more
// than its own length.
std::string resolve_target(std::string_view base_folder, std::string_view target) {
  const std::string joined = target.starts_with('/')
                                 ? std::string(target.substr(1))
                                 : std::string(base_folder) + std::string(target);
  std::string out;
  out.reserve(joined.size());
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    const std::string_view part = std::string_view(joined).substr(start, slash - start);
    if (part == "..") {
      const auto last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = slash + 1;
  }
  return out;
}

class XlsxFormat final : public Workbook::Format {
 public:
  explicit XlsxFormat(const std::string& path) : archive_(path, budget_) { load_structure(); }

  void read_sheet(std::size_t sheet, std::size_t columns, bool resolve_text,
                  const RowCallback& on_row) override {
    if (resolve_text) load_shared_strings();
    PartReader part(*this, sheet_parts_[sheet_part_of_[sheet]]);
    XmlStream xml([&part](char* buffer, std::size_t size) { return part.read(buffer, size); });

    std::vector<std::string> cells(columns);
    std::size_t row = 0;     // 1-based number of the current row
    std::size_t column = 0;  // 1-based number of the current cell's column
    bool in_row = false;
    bool row_has_value = false;
    std::string cell_type;
    std::size_t cell_format = 0;
    std::string value;  // text of <v>, or of <t> of an inline string
    // Whether the cell's text is wanted whole; else only a few bytes of it
    // are kept, enough to tell whether it is empty.
    bool whole = false;
    bool cut = false;  // the cell's text was longer than what was kept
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
          in_row = true;
          column = 0;
          row_has_value = false;
          std::fill(cells.begin(), cells.end(), std::string());
        } else if (name == "c") {
          // A cell belongs to a row; one outside any has no row number.
          if (!in_row) throw WorkbookError("The sheet has a cell outside any row");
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
          whole = resolve_text && column - 1 < columns;
          cut = false;
          in_cell = true;
        } else if (name == "rPh") {
          ++phonetic_depth;
        } else if (in_cell && phonetic_depth == 0 && (name == "v" || name == "t")) {
          ++capture;
        }
      } else if (event == XmlStream::Event::kText) {
        if (capture > 0) {
          const std::string& piece = xml.text();
          if (whole) {
            // Charged before it is held: a text split into many runs (by
            // comments, say) is refused as it outgrows the budget, not once
            // the cell closes.
            budget_.text(piece.size());
            value += piece;
          } else {
            cut = cut || value.size() + piece.size() > kPeekBytes;
            value.append(piece, 0, std::min(piece.size(), kPeekBytes - value.size()));
          }
        }
      } else if (name == "rPh") {
        --phonetic_depth;
      } else if (name == "v" || name == "t") {
        if (capture > 0) --capture;
      } else if (name == "c" && in_cell) {
        in_cell = false;
        // A text cut short is not empty, and only that is asked of it.
        std::string text = cut ? std::string("?")
                               : cell_text(cell_type, std::move(value), cell_format, resolve_text);
        value.clear();
        if (!text.empty()) {
          budget_.cell();
          row_has_value = true;
          if (column - 1 < columns) {
            // A shared string is copied into the cell; other texts were
            // charged as they were read.
            if (whole && cell_type == "s") budget_.text(text.size());
            cells[column - 1] = std::move(text);
          }
        }
      } else if (name == "row" && in_row) {
        in_row = false;
        if (row_has_value) {
          budget_.row();
          if (!on_row(row - 1, cells)) return;
        }
      }
    }
  }

  std::size_t row_count_hint(std::size_t sheet) override {
    PartReader part(*this, sheet_parts_[sheet_part_of_[sheet]]);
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
        : budget_(format.budget_),
          stream_(format.archive_, checked_part(format, name, max_bytes), shown_part_name(name)) {}

    std::size_t read(char* buffer, std::size_t size) {
      const std::size_t got = stream_.read(buffer, size);
      budget_.inflated(got);
      return got;
    }

   private:
    static ZipPart checked_part(const XlsxFormat& format, const std::string& name,
                                std::uint64_t max_bytes) {
      const auto part = format.archive_.find(name);
      if (!part) throw WorkbookError("The workbook lacks its part " + shown_part_name(name));
      if (part->size > max_bytes) {
        throw WorkbookError("The workbook's part " + shown_part_name(name) +
                            " unpacks to more bytes than such a part may (" +
                            std::to_string(max_bytes) + ")");
      }
      if (part->size > kRatioCheckedFrom &&
          part->size / std::max<std::uint64_t>(part->packed_size, 1) > kMaxRatio) {
        throw WorkbookError("The workbook unpacks to an unreasonable size");
      }
      return *part;
    }

    Budget& budget_;
    ZipPartStream stream_;
  };

  // Part names are matched without regard to case, as Office does.
  bool has_part(const std::string& name) const { return archive_.find(name).has_value(); }

  // Calls `on_relationship` at the start tag of each relationship that the
  // part at `part_path` lists, in their order, with the folder that their
  // targets are relative to. Nothing when the part lists none. The list is
  // read as a stream: what it keeps is the caller's, and charged by it.
  template <typename OnRelationship>
  void for_each_relationship(const std::string& part_path, OnRelationship on_relationship) {
    const auto slash = part_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : part_path.substr(0, slash + 1);
    const std::string rels_path = folder + "_rels/" + part_path.substr(slash + 1) + ".rels";
    if (!has_part(rels_path)) return;
    PartReader part(*this, rels_path, kMaxStructurePartBytes);
    XmlStream xml([&part](char* buffer, std::size_t size) { return part.read(buffer, size); });
    // The first top-level <Relationships> holds the list.
    std::size_t depth = 0;
    bool in_list = false;
    bool list_found = false;
    for (;;) {
      const auto event = xml.next();
      if (event == XmlStream::Event::kEndOfDocument) break;
      if (event == XmlStream::Event::kEnd) {
        if (depth == 1) in_list = false;
        if (depth > 0) --depth;
      } else if (event == XmlStream::Event::kStart) {
        ++depth;
        if (depth == 1) {
          in_list = !list_found && xml.name() == "Relationships";
          list_found = list_found || in_list;
        } else if (depth == 2 && in_list && xml.name() == "Relationship") {
          on_relationship(xml, std::string_view(folder));
        }
      }
    }
  }

  // Adds the sheets that the workbook part at `path` lists, in its order:
  // each sheet's name, and the relationship id by which it names its part
  // (`part_ids`: id -> position in sheet_parts_, one per distinct id). Reads
  // the date system too. The part is read as a stream; what is kept is
  // charged as it grows.
  void read_sheet_list(const std::string& path,
                       std::unordered_map<std::string, std::uint32_t>& part_ids) {
    PartReader part(*this, path, kMaxStructurePartBytes);
    XmlStream xml([&part](char* buffer, std::size_t size) { return part.read(buffer, size); });
    // The first top-level <workbook>, and in it its first <workbookPr> and
    // its first <sheets>, whose <sheet> children are the list.
    std::size_t depth = 0;
    bool in_workbook = false;
    bool workbook_found = false;
    bool properties_found = false;
    bool in_sheets = false;
    bool sheets_found = false;
    for (;;) {
      const auto event = xml.next();
      if (event == XmlStream::Event::kEndOfDocument) break;
      if (event == XmlStream::Event::kEnd) {
        if (depth == 1) in_workbook = false;
        if (depth == 2) in_sheets = false;
        if (depth > 0) --depth;
        continue;
      }
      if (event != XmlStream::Event::kStart) continue;
      ++depth;
      const std::string_view name = xml.name();
      if (depth == 1) {
        in_workbook = !workbook_found && name == "workbook";
        workbook_found = workbook_found || in_workbook;
      } else if (depth == 2 && in_workbook && name == "workbookPr" && !properties_found) {
        properties_found = true;
        const std::string date1904 = xml.attribute("date1904").value_or("");
        date1904_ = date1904 == "1" || date1904 == "true";
      } else if (depth == 2 && in_workbook && name == "sheets" && !sheets_found) {
        sheets_found = in_sheets = true;
      } else if (depth == 3 && in_sheets && name == "sheet") {
        add_sheet(xml.attribute("name").value_or(""));
        std::string id = xml.attribute("id").value_or("");
        auto found = part_ids.find(id);
        if (found == part_ids.end()) {
          budget_.text(kKeptEntryBytes + id.size());
          found =
              part_ids.emplace(std::move(id), static_cast<std::uint32_t>(part_ids.size())).first;
        }
        sheet_part_of_.push_back(found->second);
      }
    }
  }

  void load_structure() {
    std::string workbook_path = "xl/workbook.xml";
    for_each_relationship("", [&](const XmlStream& xml, std::string_view folder) {
      if (!xml.attribute("Type").value_or("").ends_with("/officeDocument")) return;
      workbook_path = resolve_target(folder, xml.attribute("Target").value_or(""));
      budget_.text(workbook_path.size());
    });
    if (!has_part(workbook_path)) throw WorkbookError("The file is not a readable workbook");
    // The sheet list first, so that of the workbook's relationships only
    // those that it names, and the two parts below, need be kept.
    std::unordered_map<std::string, std::uint32_t> part_ids;
    read_sheet_list(workbook_path, part_ids);
    sheet_parts_.resize(part_ids.size());
    std::string styles_path;
    // Of relationships that share an id, the last wins.
    for_each_relationship(workbook_path, [&](const XmlStream& xml, std::string_view folder) {
      const std::string type = xml.attribute("Type").value_or("");
      const bool shared_strings = type.ends_with("/sharedStrings");
      const bool styles = type.ends_with("/styles");
      const auto sheet_part = part_ids.find(xml.attribute("Id").value_or(""));
      if (!shared_strings && !styles && sheet_part == part_ids.end()) return;
      std::string target = resolve_target(folder, xml.attribute("Target").value_or(""));
      budget_.text(target.size() * (std::uint64_t{shared_strings} + std::uint64_t{styles} +
                                    std::uint64_t{sheet_part != part_ids.end()}));
      if (shared_strings) shared_strings_path_ = target;
      if (styles) styles_path = target;
      if (sheet_part != part_ids.end()) sheet_parts_[sheet_part->second] = std::move(target);
    });
    for (const auto part : sheet_part_of_) {
      if (sheet_parts_[part].empty())
        throw WorkbookError("The workbook names a sheet that it lacks");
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
        if (capture > 0) {
          // Charged before it is held, as a cell's text is.
          budget_.text(xml.text().size());
          current += xml.text();
        }
      } else if (name == "rPh") {
        --phonetic_depth;
      } else if (name == "t") {
        if (capture > 0) --capture;
      } else if (name == "si") {
        in_item = false;
        current = decode_cell_escapes(std::move(current));
        budget_.shared_string();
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

  ZipArchive archive_;
  // The part of each sheet, by its position in sheet_parts_: sheet entries
  // that name one relationship share its target.
  std::vector<std::uint32_t> sheet_part_of_;
  std::vector<std::string> sheet_parts_;
  std::string shared_strings_path_;
  // The shared strings one after another, and where each ends: one block
  // rather than a string object per text.
  std::string shared_text_;
  std::vector<std::uint32_t> shared_ends_;
  bool strings_loaded_ = false;
  std::vector<DateKind> cell_formats_;
  bool date1904_ = false;
};

}  // namespace

std::unique_ptr<Workbook::Format> open_xlsx(const std::string& path) {
  return std::make_unique<XlsxFormat>(path);
}

}  // namespace velmo::excel
