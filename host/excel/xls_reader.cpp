#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "host/excel/bytes.hpp"
#include "host/excel/code_page.hpp"
#include "host/excel/compound_file.hpp"
#include "host/excel/reader.hpp"
#include "host/excel/xml_stream.hpp"

namespace velmo::excel {
namespace {

// The records of a workbook stream that hold sheets, texts, formats and cell
// values. Excel 5.0 and 95 (BIFF5 and BIFF7) and Excel 97 and later (BIFF8)
// give them the same numbers; their texts differ.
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
  kCodePage = 0x0042,
};
constexpr std::uint32_t kBiff5Version = 0x0500;  // also of BIFF7
constexpr std::uint32_t kBiff8Version = 0x0600;
// The code page of Excel 95 workbooks that give none.
constexpr std::uint32_t kDefaultCodePage = 1252;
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

  // `count` bytes as they are, read on over CONTINUE records: the 8-bit
  // texts of Excel 95, which start no CONTINUE record with a byte of flags.
  std::string bytes(std::size_t count) {
    std::string out;
    while (out.size() < count) {
      while (at_ == body_.size()) advance();
      const std::size_t step = std::min(count - out.size(), body_.size() - at_);
      out.append(body_.substr(at_, step));
      at_ += step;
    }
    return out;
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
  return std::bit_cast<double>(u64_at(bytes, at));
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

// An .xls workbook, read by ourselves from its workbook stream: every cell
// kind that an .xlsx file has, texts of any length (continued over several
// records), booleans and the last results of formulas included. Excel 97
// and later (BIFF8) hold 16-bit texts and keep the texts of cells in one
// table; Excel 5.0 and 95 (BIFF5, BIFF7) hold 8-bit texts in the workbook's
// code page beside each cell.
class XlsFormat final : public Workbook::Format {
 public:
  XlsFormat(std::string stream, bool biff8) : stream_(std::move(stream)), biff8_(biff8) {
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
        case kCodePage:
          // Excel 97 and later give 1200, the code page of their 16-bit
          // texts; their 8-bit ones are Latin-1 whatever it says.
          // A decoder is made once per code page, however often it is given.
          if (!biff8_ && (!code_page_ || code_page_number_ != u16_at(body, 0))) {
            code_page_number_ = u16_at(body, 0);
            code_page_.emplace(code_page_number_);
          }
          break;
        case kDateMode:
          date1904_ = u16_at(body, 0) == 1;
          break;
        case kFormat: {
          if (custom.size() == kMaxNumberFormats) {
            throw WorkbookError("The workbook has more number formats than a workbook holds");
          }
          ContinuedRecord code(stream_, record, 2);
          custom[u16_at(body, 0)] =
              code_date_kind(biff8_ ? code.counted_text(false) : byte_text(code, code.byte()));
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
          add_sheet(biff8_ ? name.counted_text(true) : byte_text(name, name.byte()));
          sheet_offsets_.push_back(u32_at(body, 0));
          break;
        }
        case kSst:
          if (biff8_) load_shared_strings(record);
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
    walk_sheet(sheet, [this, &rows](const Record& record) {
      if (record.type != kDimension) return true;
      // The row after the last: 32 bits from Excel 97 on, 16 before.
      rows =
          std::min<std::size_t>(biff8_ ? u32_at(record.body, 4) : u16_at(record.body, 2), kMaxRows);
      return false;
    });
    return rows;
  }

  void read_sheet(std::size_t sheet, std::size_t columns, bool resolve_text,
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
    // Whether the text of a cell in `column` is wanted whole; else only
    // whether it is empty is asked.
    const auto wanted = [&](std::size_t column) { return resolve_text && column < columns; };
    // Rows come in order, as every writer of the format stores them; a
    // cell of an earlier row than the last is a damaged sheet. A text that
    // was charged as it was decoded is not charged again.
    const auto put = [&](std::size_t row_number, std::size_t column, std::string text,
                         bool charged = false) {
      if (text.empty()) return true;
      if (column >= kMaxColumns) throw WorkbookError("The sheet has a cell beyond the last column");
      if (row && row_number < *row) damaged();
      if (row && row_number > *row && !hand_over()) return false;
      row = row_number;
      budget_.cell();
      if (column < columns) {
        if (!charged) budget_.text(text.size());
        cells[column] = std::move(text);
      }
      return true;
    };
    // A text of a cell as its record holds it from `from` on: its length in
    // characters (16 bits), then (from Excel 97 on) a byte of flags.
    const auto cell_text = [&](const Record& record, std::size_t from, std::size_t column,
                               auto&& put_text) {
      ContinuedRecord in(stream_, record, from);
      if (!wanted(column)) {
        // Not decoded: a text of one character or more is not empty.
        return put_text(std::string(in.u16() > 0 ? "?" : ""), true);
      }
      if (biff8_) return put_text(in.counted_text(false), false);
      return put_text(byte_text(in, in.u16()), true);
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
          const std::size_t column = u16_at(body, 2);
          if (!wanted(column)) {
            return put(u16_at(body, 0), column, shared_ends_[index] > start ? "?" : "", true);
          }
          return put(u16_at(body, 0), column,
                     shared_text_.substr(start, shared_ends_[index] - start));
        }
        case kLabel:
        case kRichLabel: {
          const std::size_t row_number = u16_at(body, 0);
          const std::size_t column = u16_at(body, 2);
          return cell_text(record, 6, column, [&](std::string text, bool charged) {
            return put(row_number, column, std::move(text), charged);
          });
        }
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
          const std::size_t row_number = text_result->first;
          const std::size_t column = text_result->second;
          text_result.reset();
          return cell_text(record, 0, column, [&](std::string text, bool charged) {
            return put(row_number, column, std::move(text), charged);
          });
        }
        default:
          return true;
      }
    });
    if (row && !stopped) hand_over();
  }

 private:
  // An 8-bit text of Excel 95 of `length` bytes, decoded from the workbook's
  // code page and charged as it is. Every writer gives the code page before
  // any text; one that gives none writes Windows Latin 1.
  std::string byte_text(ContinuedRecord& in, std::size_t length) {
    if (!code_page_) {
      code_page_number_ = kDefaultCodePage;
      code_page_.emplace(code_page_number_);
    }
    return code_page_->decode(in.bytes(length), budget_);
  }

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
      budget_.shared_string();
      budget_.text(text.size());
      shared_text_ += text;
      shared_ends_.push_back(static_cast<std::uint32_t>(shared_text_.size()));
    }
  }

  std::string stream_;
  bool biff8_;
  std::optional<CodePage> code_page_;  // of Excel 95 workbooks
  std::uint32_t code_page_number_ = 0;
  std::vector<std::uint32_t> sheet_offsets_;
  std::string shared_text_;
  std::vector<std::uint32_t> shared_ends_;
  std::vector<DateKind> cell_formats_;
  bool date1904_ = false;
};

}  // namespace

std::unique_ptr<Workbook::Format> open_xls(std::string_view file) {
  std::string stream = workbook_stream(file);
  const Record bof = record_at(stream, 0);
  if (bof.type != kBof) throw WorkbookError("The file is not a readable workbook");
  const std::uint32_t version = u16_at(bof.body, 0);
  if (version != kBiff8Version && version != kBiff5Version) {
    throw WorkbookError("The workbook is in a format older than Excel 5.0");
  }
  return std::make_unique<XlsFormat>(std::move(stream), version == kBiff8Version);
}

}  // namespace velmo::excel
