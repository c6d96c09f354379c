// The workbook reader and writer against workbooks made by other programs.
#include "host/excel/workbook.hpp"

#include <malloc.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/excel/reader.hpp"
#include "host/excel/writer.hpp"
#include "host/i18n/trans.hpp"
#include "host/utils/excel.hpp"
#include "tavlen_velmo/hintbook/api/prompt_workbook.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/workbooks.hpp"
#include "tests/support/zip_writer.hpp"

// The bytes that operator new has handed out and not yet taken back, and
// the most of them at any time since the last reset: what a reader holds,
// counted rather than timed.
namespace allocations {
std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

void take(void* at) {
  const std::size_t now = held += malloc_usable_size(at);
  for (std::size_t seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
}

// Starts counting the peak afresh; returns what is held now.
std::size_t reset_peak() {
  peak = held.load();
  return peak;
}
}  // namespace allocations

void* operator new(std::size_t size) {
  void* at = std::malloc(size == 0 ? 1 : size);
  if (at == nullptr) throw std::bad_alloc();
  allocations::take(at);
  return at;
}

void operator delete(void* at) noexcept {
  if (at == nullptr) return;
  allocations::held -= malloc_usable_size(at);
  std::free(at);
}

void operator delete(void* at, std::size_t) noexcept { operator delete(at); }

namespace {

using nlohmann::json;
using velmo::excel::Workbook;
using velmo::excel::WorkbookError;
using Rows = std::vector<std::vector<std::string>>;

// A cell holding `number`, shown with `format` (a built-in id or a code).
json number_cell(double number, const json& format) {
  return json{{"number", number}, {"format", format}};
}

std::string fixture(const std::string& name) {
  std::ifstream in(VELMO_SOURCE_DIR "/tests/host/excel/fixtures/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fixture_path(const std::string& name) {
  return VELMO_SOURCE_DIR "/tests/host/excel/fixtures/" + name;
}

// The .xlsx bytes that tests/host/excel/raw_xlsx.py makes of `layout`.
std::string raw_xlsx(const json& layout) {
  const velmo::testing::TempFolder folder;
  std::ofstream(folder.file("layout.json")) << layout.dump();
  const std::string command = "/usr/bin/python3 " VELMO_SOURCE_DIR
                              "/tests/host/excel/raw_xlsx.py " +
                              folder.file("out.xlsx") + " < " + folder.file("layout.json");
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  std::ifstream file(folder.file("out.xlsx"), std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::uint32_t u32_in(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// `size` letters a to z, each run of them as likely as any other: text that
// packs to some 60 % of itself.
std::string random_letters(std::size_t size) {
  std::string out;
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245 + 12345;
    out += static_cast<char>('a' + (seed >> 16) % 26);
  }
  return out;
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

class WorkbookTest : public ::testing::Test {
 protected:
  std::string file_with(const std::string& bytes, const std::string& name = "book.xlsx") {
    const std::string path = folder_.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static Rows read(const std::string& path, const std::string& sheet, std::size_t columns) {
    Rows rows;
    Workbook::open(path).read_sheet(sheet, columns,
                                    [&rows](std::size_t, const std::vector<std::string>& cells) {
                                      rows.push_back(cells);
                                      return true;
                                    });
    return rows;
  }

  // The bytes of the texts of the first column of sheet "S", all rows
  // together: a text far too long to compare is read and counted.
  static std::size_t text_bytes(const std::string& path) {
    std::size_t bytes = 0;
    Workbook::open(path).read_sheet("S", 1,
                                    [&bytes](std::size_t, const std::vector<std::string>& cells) {
                                      bytes += cells[0].size();
                                      return true;
                                    });
    return bytes;
  }

  // "read <text of A1>" when sheet "S" of the workbook at `path` reads, else
  // the reason that it is refused with.
  static std::string answer(const std::string& path) {
    try {
      const Rows rows = read(path, "S", 1);
      return "read " + (rows.empty() ? std::string() : rows[0][0]);
    } catch (const WorkbookError& e) {
      return e.what();
    }
  }

  velmo::testing::TempFolder folder_;
};

TEST_F(WorkbookTest, ReadsEveryKindOfCellAsText) {
  const json layout = {
      {"sheets",
       {{{"name", "Prompts"},
         {"rows",
          {{"Name", "Prompt", nullptr, "All"},
           {json{{"inline", "a & <b> \"c\""}}, "销售 ünïcode", nullptr, json{{"bool", true}}},
           json::array(),
           {1, 1.5, 1e20, -0.25},
           {"007", nullptr, nullptr, nullptr, "beyond"}}}},
        {{"name", "Second"}, {"rows", {{"x"}}}},
        {{"name", "Empty"}, {"rows", json::array()}}}}};
  const std::string path = file_with(velmo::testing::make_xlsx(layout));

  EXPECT_EQ(Workbook::open(path).sheet_names(),
            (std::vector<std::string>{"Prompts", "Second", "Empty"}));
  const Rows expected = {{"Name", "Prompt", "", "All"},
                         {"a & <b> \"c\"", "销售 ünïcode", "", "TRUE"},
                         {"1", "1.5", "1e+20", "-0.25"},
                         {"007", "", "", ""}};
  EXPECT_EQ(read(path, "Prompts", 4), expected);
  EXPECT_EQ(read(path, "Second", 2), (Rows{{"x", ""}}));
  EXPECT_EQ(velmo::utils::get_excel_column_count(path, "Prompts"), 4u);
  EXPECT_EQ(velmo::utils::get_excel_column_count(path, "Second"), 1u);
  EXPECT_EQ(velmo::utils::get_excel_column_count(path, "Empty"), 0u);
}

TEST_F(WorkbookTest, ReadsLegacyXlsFiles) {
  const std::string path = VELMO_SOURCE_DIR "/tests/host/excel/fixtures/prompts.xls";
  auto workbook = Workbook::open(path);
  EXPECT_EQ(workbook.sheet_names(), (std::vector<std::string>{"Prompts", "More"}));
  const Rows expected = {{"Name", "Prompt", "Datasources", "All"},
                         {"Revenue", "Use net revenue", "Sales, HR", "N"},
                         {"7", "1.5", "", "y"},
                         {"0042", "Lead zeros stay", "", "Y"}};
  EXPECT_EQ(read(path, "Prompts", 4), expected);
  EXPECT_EQ(workbook.column_count("Prompts"), 4u);
  EXPECT_EQ(workbook.row_count_hint("Prompts"), 4u);
  EXPECT_EQ(read(path, "More", 5),
            (Rows{{"h1", "h2", "h3", "h4", ""}, {"From sheet two", "p", "HR", "N", ""}}));

  const std::string path95 = VELMO_SOURCE_DIR "/tests/host/excel/fixtures/prompts95.xls";
  EXPECT_EQ(Workbook::open(path95).sheet_names(), (std::vector<std::string>{"Prompts"}));
  EXPECT_EQ(read(path95, "Prompts", 4), (Rows{{"Name", "Prompt", "Datasources", "All"},
                                              {"Café", "Use net revenue", "Sales, HR", "N"},
                                              {"7", "1.5", "", "y"}}));
}

// One workbook that LibreOffice saved as .xlsx and as .xls
// (fixtures/make_cells_fods.py): every row reads the same from both, texts
// continued over several records of the .xls included.
TEST_F(WorkbookTest, ReadsAnXlsFileAsTheSameWorkbookSavedAsXlsx) {
  const std::string legacy_path = VELMO_SOURCE_DIR "/tests/host/excel/fixtures/cells.xls";
  const std::string modern_path = VELMO_SOURCE_DIR "/tests/host/excel/fixtures/cells.xlsx";
  auto legacy_book = Workbook::open(legacy_path);
  EXPECT_EQ(legacy_book.sheet_names(), Workbook::open(modern_path).sheet_names());
  EXPECT_EQ(legacy_book.column_count("Cells"), 4u);
  const Rows legacy = read(legacy_path, "Cells", 4);
  const Rows modern = read(modern_path, "Cells", 4);
  ASSERT_EQ(legacy.size(), modern.size());
  for (std::size_t i = 0; i < legacy.size(); ++i) {
    EXPECT_EQ(legacy[i], modern[i]) << "row " << i + 1 << " (" << modern[i][0] << ")";
  }
  const std::string cjk = "销售数据分析报表汉字";
  const Rows expected = {{"kind", "value", "more", "all"},
                         {"ascii 16400", repeated("abcdefghij", 1640), "x", "Y"},
                         {"cjk 8200", repeated(cjk, 820), "y", "N"},
                         {"booleans", "TRUE", "FALSE", "y"},
                         {"formula number", "2", "2.5", "FALSE"},
                         {"formula more", "3", "TRUE", "z"},
                         {"numbers", "7", "1.5", "-0.25"},
                         {"more numbers", "1e+20", "0042", "0.1"},
                         {"dates", "2024-01-31", "2024-01-31 10:00:00", "12:00:00"},
                         {"error", "#DIV/0!", "", ""}};
  EXPECT_EQ(legacy, expected);
}

// Records as Excel writes them and LibreOffice does not
// (fixtures/make_continued_xls.py): texts whose continuation is in
// characters of another width than their start, formatting runs cut by the
// end of a record, and the last results of formulas that give a text (one of
// them continued), a boolean, an error and the empty text.
TEST_F(WorkbookTest, ReadsXlsTextsContinuedAsExcelWritesThem) {
  const std::vector<std::string> texts = {
      repeated("汉字", 2000) + std::string(5000, 'a'),
      std::string(3000, 'b') + repeated("汉字", 1000) + std::string(100, 'c'),
      repeated("rich ", 10)};
  json rows = json::array();
  for (const auto& text : texts) rows.push_back({text});
  rows.push_back({"abcd", json{{"bool", true}}, nullptr, nullptr});
  rows.push_back({std::string(8000, 'x') + repeated("汉字", 500)});
  Rows modern = read(
      file_with(velmo::testing::make_xlsx({{"sheets", {{{"name", "Texts"}, {"rows", rows}}}}})),
      "Texts", 4);
  ASSERT_EQ(modern.size(), 5u);
  modern[3][2] = "#N/A";  // an error that the .xlsx maker cannot write
  const Rows legacy = read(VELMO_SOURCE_DIR "/tests/host/excel/fixtures/continued.xls", "Texts", 4);
  EXPECT_EQ(legacy, modern);
  ASSERT_EQ(legacy.size(), 5u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(legacy[i][0], texts[i]) << i;
  EXPECT_EQ(legacy[3], (std::vector<std::string>{"abcd", "TRUE", "#N/A", ""}));
}

// A sheet of an Excel 95 file that declares the most cells such a sheet may
// have, in a file of a few kilobytes: a reader that set memory aside for what
// a sheet declares would be made to take gigabytes.
std::string xls95_declaring_every_cell() {
  std::string bytes = fixture("prompts95.xls");
  const std::string dimension("\x00\x02\x0a\x00", 4);
  const std::string every_cell("\x00\x00\xff\xff\x00\x00\x00\x01\x00\x00", 10);
  const auto at = bytes.find(dimension);
  if (at != std::string::npos) bytes.replace(at + 4, every_cell.size(), every_cell);
  return bytes;
}

// continued.xls with the record that continues its first text made into a
// record of another kind: the text runs past the records that hold it.
std::string xls_whose_text_runs_out() {
  std::string bytes = fixture("continued.xls");
  const std::string first_continue("\x3c\x00\x44\x1f", 4);
  const auto at = bytes.find(first_continue);
  if (at != std::string::npos) bytes[at] = '\x3d';
  return bytes;
}

// A compound file of 1 MiB whose allocation table claims `fat_count` sectors,
// every one of them sector 0, which is all zeros: every chain loops there.
std::string compound_file_looping_on_one_sector(std::uint32_t fat_count) {
  std::string header(512, '\0');
  header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  const auto put = [&header](std::size_t at, std::uint32_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) header[at + i] = static_cast<char>(value >> (8 * i));
  };
  put(0x1E, 9, 2);  // 512-byte sectors
  put(0x20, 6, 2);
  put(0x2C, fat_count, 4);
  put(0x38, 4096, 4);
  put(0x3C, 0xFFFFFFFE, 4);
  return header + std::string(2048 * 512, '\0');
}

TEST_F(WorkbookTest, RefusesWhatIsNoReadableWorkbook) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"plain text", "name,prompt\nx,y\n"},
      {"broken archive", std::string("PK\x03\x04", 4) + std::string(200, 'x')},
      {"broken compound file", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "xx"},
      {"zip bomb", velmo::testing::make_xlsx(
                       {{"bomb", 40 << 20}, {"sheets", {{{"name", "S"}, {"rows", {{"a"}}}}}}})},
      {"truncated .xls", fixture("cells.xls").substr(0, 20'000)},
      {".xls whose text runs past its records", xls_whose_text_runs_out()},
      {"compound file claiming more table sectors than it has",
       compound_file_looping_on_one_sector(0x7FFFFFFF)},
      {"compound file whose chains loop", compound_file_looping_on_one_sector(2048)},
  };
  for (const auto& test : cases) {
    const std::string path = file_with(test.bytes, "case.xlsx");
    EXPECT_THROW(
        {
          auto workbook = Workbook::open(path);
          for (const auto& sheet : workbook.sheet_names()) read(path, sheet, 4);
        },
        WorkbookError)
        << test.name;
  }
  const std::string fine =
      file_with(velmo::testing::make_xlsx({{"sheets", {{{"name", "S"}, {"rows", {{"a"}}}}}}}));
  EXPECT_THROW(read(fine, "No such sheet", 4), WorkbookError);
}

TEST_F(WorkbookTest, WrittenCellsAreTextsThatKeepLeadingZeros) {
  const std::string bytes =
      velmo::excel::table_to_xlsx({"Name", "Prompt"}, {{"007", "1.50"}, {"", "text"}});
  const json read_back = velmo::testing::read_xlsx(bytes);
  ASSERT_EQ(read_back["sheets"].size(), 1u);
  EXPECT_EQ(read_back["sheets"][0]["name"], "Sheet1");
  EXPECT_EQ(velmo::testing::sheet_texts(read_back),
            (Rows{{"Name", "Prompt"}, {"007", "1.50"}, {"", "text"}}));
  for (const auto& row : read_back["sheets"][0]["rows"]) {
    for (const auto& cell : row) {
      EXPECT_NE(cell["type"], "n") << cell;
    }
  }
  // The writer states the sheet's extent; a reader may size its buffers by it.
  EXPECT_EQ(Workbook::open(file_with(bytes)).row_count_hint("Sheet1"), 3u);
  EXPECT_THROW(velmo::excel::table_to_xlsx({"Name"}, {{std::string(32768, 'x')}}),
               velmo::excel::CellTooLongError);
}

TEST_F(WorkbookTest, ReadsEscapedCharactersAsTheCharactersTheyStandFor) {
  struct Case {
    std::string stored;  // as the file holds it
    std::string text;    // as it reads
  };
  const std::vector<Case> cases = {
      {"a_x000D_\nb", "a\r\nb"},
      {"tab_x0009_", "tab\t"},
      {"_x0001__x001F_", "\x01\x1F"},
      {"_x0041_", "A"},
      {"_x004a__x004A_", "JJ"},
      {"_x005F_x0041_", "_x0041_"},
      {"_x005F_", "_"},
      {"_xD83D__xDE00_", "\U0001F600"},
      // Not escapes: left as they are.
      {"_x0041", "_x0041"},
      {"_x00G1_", "_x00G1_"},
      {"_X0041_", "_X0041_"},
      {"_xD83D_", "_xD83D_"},
      {"_x0000_", "_x0000_"},
      {"snake_x_case_", "snake_x_case_"},
  };
  json shared_row = json::array();
  json inline_row = json::array();
  for (const auto& test : cases) {
    shared_row.push_back(test.stored);
    inline_row.push_back({{"inline", test.stored}});
  }
  const std::string path = file_with(velmo::testing::make_xlsx(
      {{"sheets", {{{"name", "S"}, {"rows", {shared_row, inline_row}}}}}}));
  const Rows rows = read(path, "S", cases.size());
  ASSERT_EQ(rows.size(), 2u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[0][i], cases[i].text) << "shared: " << cases[i].stored;
    EXPECT_EQ(rows[1][i], cases[i].text) << "inline: " << cases[i].stored;
  }
}

// The .xls fixture holds, per row, a number shown with a format (column A),
// the format code (B) and the number as text (C); the same numbers with the
// same formats in an .xlsx file read as column A of the .xls reads.
TEST_F(WorkbookTest, ReadsDateCellsAsTheLegacyFormatDoes) {
  const Rows legacy = read(VELMO_SOURCE_DIR "/tests/host/excel/fixtures/dates.xls", "Dates", 3);
  ASSERT_EQ(legacy.size(), 17u);
  json rows = json::array();
  for (const auto& row : legacy) {
    rows.push_back(json::array({number_cell(std::stod(row[2]), row[1])}));
  }
  const Rows modern =
      read(file_with(velmo::testing::make_xlsx({{"sheets", {{{"name", "S"}, {"rows", rows}}}}})),
           "S", 1);
  ASSERT_EQ(modern.size(), legacy.size());
  for (std::size_t i = 0; i < legacy.size(); ++i) {
    EXPECT_EQ(modern[i][0], legacy[i][0]) << legacy[i][1] << " " << legacy[i][2];
  }
  EXPECT_EQ(legacy[0][0], "2024-01-31");
  EXPECT_EQ(legacy[2][0], "2024-01-31 10:00:00");
  EXPECT_EQ(legacy[4][0], "12:00:00");
}

TEST_F(WorkbookTest, ReadsDateCellsByBuiltInFormatAndDateSystem) {
  struct Case {
    json format;
    double number;
    std::string text;
  };
  const std::vector<Case> cases = {
      {14, 45322.41666666666, "2024-01-31"},
      {22, 45322.75, "2024-01-31 18:00:00"},
      {21, 0.5, "12:00:00"},
      {18, 0.75, "18:00:00"},
      {47, 0.5, "12:00:00"},
      {2, 45322.5, "45322.5"},
      {"yyyy-mm-dd hh:mm:ss", 45322.99999999, "2024-02-01 00:00:00"},
      {"yyyy-mm-dd", 60, "1900-02-29"},
      {"yyyy-mm-dd", 2958465, "9999-12-31"},
      // No date: shown as the number.
      {"yyyy-mm-dd", -1, "-1"},
      {"yyyy-mm-dd", 2958466, "2958466"},
      {"\\d\\a\\y 0", 3, "3"},
      {"[Red]0.00", 3, "3"},
  };
  json rows = json::array();
  for (const auto& test : cases) {
    rows.push_back(json::array({number_cell(test.number, test.format)}));
  }
  const Rows read_1900 =
      read(file_with(velmo::testing::make_xlsx({{"sheets", {{{"name", "S"}, {"rows", rows}}}}})),
           "S", 1);
  ASSERT_EQ(read_1900.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(read_1900[i][0], cases[i].text) << cases[i].format << " " << cases[i].number;
  }

  const Rows read_1904 =
      read(file_with(velmo::testing::make_xlsx(
               {{"date1904", true},
                {"sheets",
                 {{{"name", "S"},
                   {"rows", json::array({json::array({number_cell(0, 14)}),
                                         json::array({number_cell(45322.5, 22)})})}}}}})),
           "S", 1);
  EXPECT_EQ(read_1904, (Rows{{"1904-01-01"}, {"2028-02-01 12:00:00"}}));
}

// What one workbook may take to read is counted over every part read, each
// time it is read: sheet entries that name one part again and again, or
// shared strings in their millions, are refused, where the same workbook
// without them reads.
TEST_F(WorkbookTest, RefusesAWorkbookWhoseReadsOutgrowItsBudget) {
  json rows = json::array();
  for (int i = 0; i < 6000; ++i) rows.push_back({"name", "prompt", "", "Y"});
  const auto aliases = [](int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i)
      list.push_back({{"name", "Copy " + std::to_string(i)}, {"of", 0}});
    return list;
  };
  const json sheets = {{{"name", "S"}, {"rows", rows}}};
  struct Case {
    std::string name;
    json layout;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"one part named twice", {{"sheets", sheets}, {"aliases", aliases(1)}}, false},
      {"one part named 60 times", {{"sheets", sheets}, {"aliases", aliases(59)}}, true},
      {"a few shared strings", {{"sheets", sheets}, {"extra_strings", 1000}}, false},
      {"1 100 000 shared strings", {{"sheets", sheets}, {"extra_strings", 1'100'000}}, true},
  };
  for (const auto& test : cases) {
    const std::string path = file_with(velmo::testing::make_xlsx(test.layout), "budget.xlsx");
    std::size_t rows_read = 0;
    const auto read_all = [&] {
      auto workbook = Workbook::open(path);
      for (const auto& sheet : workbook.sheet_names()) {
        workbook.column_count(sheet);
        workbook.read_sheet(sheet, 4, [&](std::size_t, const std::vector<std::string>&) {
          ++rows_read;
          return true;
        });
      }
    };
    if (test.refused) {
      EXPECT_THROW(read_all(), WorkbookError) << test.name;
    } else {
      EXPECT_NO_THROW(read_all()) << test.name;
      EXPECT_GT(rows_read, 0u) << test.name;
    }
  }
}

// Parts read that each unpack to well within what one workbook may unpack,
// and that would all pass if each were charged only for itself: their sum
// is what is bounded. (Two parts, each named again and again, so that the
// workbook is made quickly.)
TEST_F(WorkbookTest, ChargesEveryPartReadToOneBudget) {
  // Under the size from which the packing ratio is checked, so that nothing
  // but the total can refuse them.
  constexpr std::size_t kPadding = 1'000'000;
  constexpr std::size_t kFitting = 520;
  constexpr std::size_t kTooMany = 540;
  static_assert(kFitting * (kPadding + 1000) < velmo::excel::kMaxInflatedBytes &&
                kTooMany * kPadding > velmo::excel::kMaxInflatedBytes);
  for (const auto& [reads, refused] :
       std::vector<std::pair<std::size_t, bool>>{{kFitting, false}, {kTooMany, true}}) {
    const json row = {{"a", "b", "c", "d"}};
    json aliases = json::array();
    for (std::size_t i = 2; i < reads; ++i) {
      aliases.push_back({{"name", "Copy " + std::to_string(i)}, {"of", i % 2}});
    }
    const std::string path =
        file_with(velmo::testing::make_xlsx(
                      {{"padding", kPadding},
                       {"sheets", {{{"name", "A"}, {"rows", row}}, {{"name", "B"}, {"rows", row}}}},
                       {"aliases", aliases}}),
                  "parts.xlsx");
    std::size_t rows_read = 0;
    const auto read_all = [&] {
      auto workbook = Workbook::open(path);
      for (const auto& sheet : workbook.sheet_names()) {
        workbook.read_sheet(sheet, 4, [&](std::size_t, const std::vector<std::string>&) {
          ++rows_read;
          return true;
        });
      }
    };
    if (refused) {
      EXPECT_THROW(read_all(), WorkbookError) << reads;
    } else {
      EXPECT_NO_THROW(read_all()) << reads;
      EXPECT_EQ(rows_read, reads);
    }
  }
}

TEST_F(WorkbookTest, ReadsTheLastRowOfASheetAndRefusesOneBeyond) {
  struct Case {
    std::size_t row;
    bool refused;
  };
  for (const Case& test : std::vector<Case>{{1'048'576, false}, {1'048'577, true}}) {
    const std::string path = file_with(
        velmo::testing::make_xlsx(
            {{"sheets",
              {{{"name", "S"},
                {"rows",
                 json::array({json{{"r", test.row}, {"cells", json::array({"last"})}}})}}}}}),
        "rows.xlsx");
    if (test.refused) {
      EXPECT_THROW(read(path, "S", 1), WorkbookError) << test.row;
    } else {
      std::size_t number = 0;
      Workbook::open(path).read_sheet("S", 1,
                                      [&number](std::size_t row, const std::vector<std::string>&) {
                                        number = row;
                                        return true;
                                      });
      EXPECT_EQ(number, test.row - 1);
    }
  }
}

TEST_F(WorkbookTest, WrittenTextsReadBackUnchanged) {
  const std::vector<std::string> texts = {"a\r\nb",
                                          "line\nbreak",
                                          "tab\there",
                                          std::string("nul\x01 and \x1F and \x7F"),
                                          "literal _x0041_ and _x005F_ and _x00",
                                          "emoji \U0001F600 and \u9500\u552E",
                                          std::string(32767, 'x'),
                                          "\u00e9" + std::string(32766, 'y')};
  Rows rows;
  for (const auto& text : texts) rows.push_back({text});
  const std::string path = file_with(velmo::excel::table_to_xlsx({"Text"}, rows));
  const Rows read_back = read(path, "Sheet1", 1);
  ASSERT_EQ(read_back.size(), texts.size() + 1);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(read_back[i + 1][0], texts[i]) << i;
  }
}

// The workbook's bytes never sit in a named file of the temporary folder: the
// writer's own scratch files are unlinked as soon as they are made, and the
// workbook is assembled in memory.
TEST_F(WorkbookTest, BuildsAWorkbookWithoutANamedTemporaryFile) {
  const velmo::testing::TempFolder temp;
  const char* old = std::getenv("TMPDIR");
  const std::string previous = old == nullptr ? "" : old;
  setenv("TMPDIR", temp.path().c_str(), 1);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, temp.path().c_str(), IN_CREATE | IN_MODIFY | IN_DELETE), 0);

  const std::string bytes = velmo::excel::table_to_xlsx({"Name"}, {{"007"}});

  if (old == nullptr) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", previous.c_str(), 1);
  }
  std::set<std::string> named;  // created and not yet removed
  std::vector<std::string> written_while_named;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      const std::string name = event->len > 0 ? event->name : "";
      if (event->mask & IN_CREATE) named.insert(name);
      if (event->mask & IN_DELETE) named.erase(name);
      if ((event->mask & IN_MODIFY) && named.count(name) > 0) written_while_named.push_back(name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_TRUE(written_while_named.empty()) << written_while_named.front();
  EXPECT_EQ(velmo::testing::sheet_texts(velmo::testing::read_xlsx(bytes)),
            (Rows{{"Name"}, {"007"}}));
}

// One workbook that Gnumeric saved as Excel 95 (BIFF7) and as .xlsx
// (fixtures/make_cells95.py): every cell reads the same from both, booleans
// and the last results of formulas included.
TEST_F(WorkbookTest, ReadsAnExcel95FileAsTheSameWorkbookSavedAsXlsx) {
  auto legacy_book = Workbook::open(fixture_path("cells95.xls"));
  EXPECT_EQ(legacy_book.sheet_names(), (std::vector<std::string>{"Cells"}));
  EXPECT_EQ(legacy_book.column_count("Cells"), 4u);
  const Rows legacy = read(fixture_path("cells95.xls"), "Cells", 4);
  const Rows modern = read(fixture_path("cells95.xlsx"), "Cells", 4);
  ASSERT_EQ(legacy.size(), modern.size());
  for (std::size_t i = 0; i < legacy.size(); ++i) {
    EXPECT_EQ(legacy[i], modern[i]) << "row " << i + 1 << " (" << modern[i][0] << ")";
  }
  const Rows expected = {{"kind", "value", "more", "all"},
                         {"texts", "plain text", "Café € naïve ß", "Y"},
                         {"long", repeated("abcdefghij", 25) + "abcde", "y", "N"},
                         {"booleans", "TRUE", "FALSE", "y"},
                         {"formula number", "2", "2.5", "FALSE"},
                         {"formula text", "abcd", "texts", "z"},
                         {"formula boolean", "TRUE", "FALSE", "Y"},
                         {"formula error", "#DIV/0!", "#N/A", ""},
                         {"formula empty", "", "after", "N"},
                         {"numbers", "7", "1.5", "-0.25"},
                         {"more numbers", "1e+20", "0042", "0.1"},
                         {"dates", "2024-01-31", "2024-01-31 10:00:00", "12:00:00"}};
  EXPECT_EQ(legacy, expected);
  EXPECT_EQ(legacy_book.row_count_hint("Cells"), expected.size());
}

// The prompt import makes the same entries of the Excel 95 file as of its
// .xlsx twin.
TEST_F(WorkbookTest, AnExcel95WorkbookImportsWhatItsXlsxTwinImports) {
  const velmo::i18n::Trans english(velmo::i18n::Language::kEnglish);
  const auto import = [&english](const std::string& name) {
    velmo::Json entries = velmo::Json::array();
    for (const auto& entry : tavlen_velmo::hintbook::api::read_import_entries(
             fixture_path(name), tavlen_velmo::hintbook::api::HintbookTypeEnum::ANALYSIS,
             english)) {
      entries.push_back(entry.to_json());
    }
    return entries;
  };
  const velmo::Json legacy = import("cells95.xls");
  EXPECT_EQ(legacy, import("cells95.xlsx"));
  ASSERT_EQ(legacy.size(), 11u);
  EXPECT_EQ(legacy[3]["name"], "formula number");
  EXPECT_EQ(legacy[3]["prompt"], "2");
  EXPECT_EQ(legacy[3]["datasource_names"], velmo::Json::array({"2.5"}));
}

// An Excel 95 workbook in code page 936 (fixtures/make_codepage_xls.py):
// sheet name, texts, a rich text and a formula's text result read in their
// characters; a text that ends in half a character reads with U+FFFD for it.
// The same file claiming a code page that the system cannot decode is
// refused, naming it.
TEST_F(WorkbookTest, ReadsExcel95TextsInTheWorkbooksCodePage) {
  const std::string path = fixture_path("codepage936.xls");
  auto workbook = Workbook::open(path);
  EXPECT_EQ(workbook.sheet_names(), (std::vector<std::string>{"销售"}));
  EXPECT_EQ(read(path, "销售", 4), (Rows{{"名称", "提示", "数据源", "全部"},
                                         {"销售", "按净收入计算", "Sales, HR", "N"},
                                         {"汉字", "TRUE", "7", "x\uFFFD"}}));

  const std::string bytes = fixture("codepage936.xls");
  const std::string code_page("\x42\x00\x02\x00\xA8\x03", 6);  // CODEPAGE 936
  for (const auto& [number, readable] :
       std::vector<std::pair<std::uint16_t, bool>>{{1252, true}, {12345, false}}) {
    std::string changed = bytes;
    const auto at = changed.find(code_page);
    ASSERT_NE(at, std::string::npos);
    changed[at + 4] = static_cast<char>(number & 0xFF);
    changed[at + 5] = static_cast<char>(number >> 8);
    const std::string changed_path = file_with(changed, "codepage.xls");
    if (readable) {
      EXPECT_NO_THROW(Workbook::open(changed_path)) << number;
      continue;
    }
    try {
      Workbook::open(changed_path);
      ADD_FAILURE() << "code page " << number << " was read";
    } catch (const WorkbookError& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(number)), std::string::npos) << e.what();
    }
  }
}

// Excel 95 files damaged on purpose (fixtures/damaged-xls/README.md): each is
// refused with a reason or read within its bounds, and the process holds no
// third-party reader of the format.
TEST_F(WorkbookTest, AnswersDamagedExcel95FilesWithAReason) {
  const std::filesystem::path folder = fixture_path("damaged-xls");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".xls") continue;
    ++files;
    try {
      auto workbook = Workbook::open(entry.path().string());
      for (const auto& sheet : workbook.sheet_names()) {
        workbook.row_count_hint(sheet);
        workbook.column_count(sheet);
        workbook.read_sheet(sheet, 4,
                            [](std::size_t, const std::vector<std::string>&) { return true; });
      }
    } catch (const WorkbookError& e) {
      EXPECT_FALSE(std::string(e.what()).empty()) << entry.path();
    }
  }
  EXPECT_EQ(files, 4u);

  std::ifstream maps("/proc/self/maps");
  const std::string mapped{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
  EXPECT_EQ(mapped.find("freexl"), std::string::npos);
}

// What one Excel 95 sheet declares is only a hint: a sheet that declares
// 65 535 x 256 cells and holds three rows reads its three rows.
TEST_F(WorkbookTest, ReadsAnExcel95SheetByWhatItHoldsNotByWhatItDeclares) {
  const std::string path = file_with(xls95_declaring_every_cell(), "declaring.xls");
  EXPECT_EQ(read(path, "Prompts", 4), read(fixture_path("prompts95.xls"), "Prompts", 4));
}

// The Workbook entry of cells.xls claiming one sector more than its chain
// holds, and the sheet's offset moved off its first record (by a byte, or
// onto the record after it, from where the rest of the sheet would read):
// each is a damaged workbook, not one padded with zeros or a sheet read from
// elsewhere than where it starts.
TEST_F(WorkbookTest, RefusesAnXlsFileWhoseDirectoryOrSheetListIsOff) {
  const std::string bytes = fixture("cells.xls");
  const std::string name("W\0o\0r\0k\0b\0o\0o\0k\0", 16);
  const auto entry = bytes.find(name);
  ASSERT_NE(entry, std::string::npos);
  const std::uint32_t size = u32_in(bytes, entry + 0x78);
  ASSERT_GE(size, 4096u);  // in the file's own sectors, not its mini stream
  std::string longer = bytes;
  put_u32(longer, entry + 0x78, (size + 511) / 512 * 512 + 512);

  const std::string sheet_name(
      "\x05\x00"
      "Cells",
      7);  // BOUNDSHEET: length, flags, name
  const auto boundsheet = bytes.find(sheet_name);
  ASSERT_NE(boundsheet, std::string::npos);
  const std::size_t offset_at = boundsheet - 6;
  const auto moved_by = [&](std::uint32_t bytes_on) {
    std::string moved = bytes;
    put_u32(moved, offset_at, u32_in(bytes, offset_at) + bytes_on);
    return moved;
  };
  constexpr std::uint32_t kBofRecord = 4 + 16;  // header and body

  EXPECT_EQ(read(file_with(bytes, "cells.xls"), "Cells", 4).size(), 10u);
  for (const auto& [what, changed] : std::vector<std::pair<std::string, std::string>>{
           {"stream size past its chain", longer},
           {"sheet offset moved by one byte", moved_by(1)},
           {"sheet offset on the record after the sheet's first", moved_by(kBofRecord)}}) {
    const std::string path = file_with(changed, "changed.xls");
    EXPECT_THROW(
        {
          auto workbook = Workbook::open(path);
          workbook.read_sheet("Cells", 4,
                              [](std::size_t, const std::vector<std::string>&) { return true; });
        },
        WorkbookError)
        << what;
  }
}

// --- The stream an .xls file is read from, and checks of the readers ---

// `value` as `width` little-endian bytes.
std::string little_endian(std::uint64_t value, std::size_t width) {
  std::string out(width, '\0');
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

std::string biff_record(std::uint16_t type, const std::string& body) {
  return little_endian(type, 2) + little_endian(body.size(), 2) + body;
}

// A compound file of 4 KiB sectors that holds `stream` (4 KiB or more, so
// that it needs no mini stream) under `name`, and nothing else.
std::string compound_file(std::string stream, const std::string& name) {
  constexpr std::size_t kSector = 4096;
  constexpr std::size_t kPerSector = kSector / 4;
  constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
  constexpr std::uint32_t kTableSector = 0xFFFFFFFD;
  constexpr std::uint32_t kFree = 0xFFFFFFFF;
  const std::size_t size = stream.size();
  stream.resize((size + kSector - 1) / kSector * kSector, '\0');
  const std::size_t stream_sectors = stream.size() / kSector;
  std::size_t table_sectors = 1;
  while (stream_sectors + table_sectors + 1 > table_sectors * kPerSector) ++table_sectors;
  if (table_sectors > 109) throw std::runtime_error("stream too long for the header's table");
  const std::size_t directory_sector = stream_sectors + table_sectors;

  std::string table;
  for (std::size_t i = 1; i < stream_sectors; ++i) table += little_endian(i, 4);
  table += little_endian(kEndOfChain, 4);
  for (std::size_t i = 0; i < table_sectors; ++i) table += little_endian(kTableSector, 4);
  table += little_endian(kEndOfChain, 4);
  while (table.size() < table_sectors * kSector) table += little_endian(kFree, 4);

  const auto entry = [](const std::string& entry_name, std::uint8_t kind, std::uint32_t start,
                        std::uint32_t bytes) {
    std::string utf16;
    for (const char c : entry_name + '\0') utf16 += std::string{c, '\0'};
    std::string out = utf16;
    out.resize(64, '\0');
    out += little_endian(utf16.size(), 2) + static_cast<char>(kind) + '\x01';
    out +=
        little_endian(kFree, 4) + little_endian(kFree, 4) + little_endian(kind == 5 ? 1 : kFree, 4);
    out.resize(0x74, '\0');
    return out + little_endian(start, 4) + little_endian(bytes, 4) + std::string(4, '\0');
  };
  std::string directory =
      entry("Root Entry", 5, kEndOfChain, 0) + entry(name, 2, 0, static_cast<std::uint32_t>(size));
  directory.resize(kSector, '\0');

  std::string header = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(16, '\0');
  header += little_endian(0x3E, 2) + little_endian(4, 2) + little_endian(0xFFFE, 2) +
            little_endian(12, 2) + little_endian(6, 2) + std::string(6, '\0');
  header += little_endian(0, 4) + little_endian(table_sectors, 4) +
            little_endian(directory_sector, 4) + little_endian(0, 4) + little_endian(4096, 4) +
            little_endian(kEndOfChain, 4) + little_endian(0, 4) + little_endian(kEndOfChain, 4) +
            little_endian(0, 4);
  for (std::size_t i = 0; i < 109; ++i) {
    header += little_endian(i < table_sectors ? stream_sectors + i : kFree, 4);
  }
  header.resize(kSector, '\0');
  return header + stream + table + directory;
}

// An Excel 95 workbook in code page 1252 whose one sheet, "Labels", holds
// `labels` cells of `text`, four to a row.
std::string excel95_labels(std::size_t labels, const std::string& text) {
  const auto bof = [](std::uint16_t kind) {
    return biff_record(0x0809, little_endian(0x0500, 2) + little_endian(kind, 2) +
                                   little_endian(0, 2) + little_endian(1995, 2));
  };
  const std::string name = "Labels";
  const auto boundsheet = [&name](std::size_t at) {
    return biff_record(
        0x0085, little_endian(at, 4) + little_endian(0, 2) + static_cast<char>(name.size()) + name);
  };
  const std::string head = bof(5) + biff_record(0x0042, little_endian(1252, 2));
  const std::string end = biff_record(0x000A, "");
  std::string stream = head + boundsheet((head + boundsheet(0) + end).size()) + end + bof(0x10);
  for (std::size_t i = 0; i < labels; ++i) {
    stream += biff_record(0x0204, little_endian(i / 4, 2) + little_endian(i % 4, 2) +
                                      little_endian(0, 2) + little_endian(text.size(), 2) + text);
  }
  return compound_file(stream + end, "Book");
}

// Reads every sheet of the workbook at `path` whole; the number of cells
// that hold something.
std::size_t read_every_sheet(const std::string& path) {
  std::size_t cells = 0;
  auto workbook = Workbook::open(path);
  for (const auto& sheet : workbook.sheet_names()) {
    workbook.read_sheet(sheet, 4, [&cells](std::size_t, const std::vector<std::string>& row) {
      cells += static_cast<std::size_t>(
          std::count_if(row.begin(), row.end(), [](const std::string& c) { return !c.empty(); }));
      return true;
    });
  }
  return cells;
}

// A workbook saved for Excel 97 and for Excel 5.0/95 at once
// (fixtures/make_dualstream_xls.py) holds a stream of each, the older one
// first in its directory. Only the newer keeps the characters outside the
// code page of the older: the file reads from it, as its .xlsx twin reads.
TEST_F(WorkbookTest, ReadsTheExcel97StreamOfAFileThatAlsoHoldsAnExcel95One) {
  const std::string bytes = fixture("dualstream.xls");
  const auto older = bytes.find(std::string("B\0o\0o\0k\0\0\0", 10));
  const auto newer = bytes.find(std::string("W\0o\0r\0k\0b\0o\0o\0k\0\0\0", 18));
  ASSERT_NE(older, std::string::npos);
  ASSERT_NE(newer, std::string::npos);
  ASSERT_LT(older, newer);

  const std::string sheet = "Подсказки";
  const Rows expected = {{"name", "prompt", "datasource", "all"},
                         {"outside 1252", "outside 1252: Ā ł Ω 汉 😀", "Sales", "N"},
                         {"Кириллица", "Привет, мир: ёлка", "Отдел продаж, HR", "y"},
                         {"inside 1252", "Café € naïve ß", "", "Y"}};
  for (const std::string name : {"dualstream.xls", "dualstream.xlsx"}) {
    const std::vector<std::string> names = Workbook::open(fixture_path(name)).sheet_names();
    EXPECT_EQ(names, std::vector<std::string>{sheet}) << name;
    ASSERT_EQ(names.size(), 1u) << name;
    EXPECT_EQ(read(fixture_path(name), names[0], 4), expected) << name;
  }
}

// The last cell record of a sheet declaring 0xFFFF bytes, which run past the
// end of the stream that holds it: refused, where the file as it was reads.
TEST_F(WorkbookTest, RefusesAnXlsRecordThatRunsPastItsStream) {
  struct Case {
    std::string fixture;
    std::string record;  // type, length, row and column of the last cell record
  };
  const std::vector<Case> cases = {
      {"prompts95.xls", std::string("\x04\x02\x09\x00\x02\x00\x03\x00", 8)},  // LABEL
      {"prompts.xls", std::string("\xFD\x00\x0A\x00\x01\x00\x03\x00", 8)},    // LABELSST
  };
  for (const auto& test : cases) {
    std::string bytes = fixture(test.fixture);
    const auto at = bytes.rfind(test.record);
    ASSERT_NE(at, std::string::npos) << test.fixture;
    EXPECT_GT(read_every_sheet(file_with(bytes, "as_it_was.xls")), 0u) << test.fixture;
    bytes[at + 2] = '\xFF';
    bytes[at + 3] = '\xFF';
    EXPECT_THROW(read_every_sheet(file_with(bytes, "running_past.xls")), WorkbookError)
        << test.fixture;
  }
}

// Labels of an Excel 95 sheet decoded into more text than the budget holds:
// "€" is one byte in code page 1252 and three in UTF-8, and so is a byte
// that stands for no character (read as U+FFFD), so labels of "a" fit and
// the same number of labels of either, of the same size in the file, are
// refused.
TEST_F(WorkbookTest, ChargesExcel95TextsToTheBudgetAsTheyAreDecoded) {
  constexpr std::size_t kLabelBytes = 8192;
  constexpr std::size_t kLabels = velmo::excel::kMaxTextBytes / (3 * kLabelBytes) + 16;
  static_assert(kLabels * kLabelBytes < velmo::excel::kMaxTextBytes &&
                3 * kLabels * kLabelBytes > velmo::excel::kMaxTextBytes);
  for (const auto& [byte, refused] :
       std::vector<std::pair<char, bool>>{{'a', false}, {'\x80', true}, {'\x81', true}}) {
    const std::string path =
        file_with(excel95_labels(kLabels, std::string(kLabelBytes, byte)), "labels.xls");
    if (!refused) {
      EXPECT_EQ(read_every_sheet(path), kLabels);
      continue;
    }
    try {
      read_every_sheet(path);
      ADD_FAILURE() << "labels of byte " << static_cast<int>(static_cast<unsigned char>(byte))
                    << " were read whole";
    } catch (const WorkbookError& e) {
      EXPECT_NE(std::string(e.what()).find("more text"), std::string::npos) << e.what();
    }
  }
}

// Of two sheets of one name, the name finds the first, whichever it is.
TEST_F(WorkbookTest, FindsTheFirstOfTwoSheetsOfOneName) {
  // A row of two texts spelled as an array: braces alone make it an object.
  const json narrow = {{"name", "Same"}, {"rows", json::array({json::array({"narrow", "1"})})}};
  const json wide = {{"name", "Same"}, {"rows", {{"wide", "2", "x"}, {"more", "3", "y"}}}};
  struct Case {
    json sheets;
    Rows rows;
    std::size_t columns;
  };
  const std::vector<Case> cases = {
      {{narrow, wide}, {{"narrow", "1", ""}}, 2},
      {{wide, narrow}, {{"wide", "2", "x"}, {"more", "3", "y"}}, 3},
  };
  for (const auto& test : cases) {
    const std::string path =
        file_with(velmo::testing::make_xlsx({{"sheets", test.sheets}}), "same.xlsx");
    auto workbook = Workbook::open(path);
    EXPECT_EQ(workbook.sheet_names(), (std::vector<std::string>{"Same", "Same"}));
    EXPECT_EQ(read(path, "Same", 3), test.rows) << test.rows[0][0];
    EXPECT_EQ(workbook.column_count("Same"), test.columns) << test.rows[0][0];
  }
}

// Rows are numbered from 1: a row numbered 0 is refused, not handed over as
// the row before the first.
TEST_F(WorkbookTest, RefusesAnXlsxRowNumberedZero) {
  for (const auto& [number, refused] :
       std::vector<std::pair<std::string, bool>>{{"1", false}, {"0", true}}) {
    const std::string path = file_with(
        raw_xlsx({{"sheet_data",
                   R"(<row r=")" + number + R"("><c t="inlineStr"><is><t>x</t></is></c></row>)"}}),
        "row.xlsx");
    if (refused) {
      EXPECT_THROW(read(path, "S", 1), WorkbookError) << number;
      continue;
    }
    std::vector<std::size_t> numbers;
    Workbook::open(path).read_sheet("S", 1,
                                    [&numbers](std::size_t row, const std::vector<std::string>&) {
                                      numbers.push_back(row);
                                      return true;
                                    });
    EXPECT_EQ(numbers, std::vector<std::size_t>{0}) << number;
  }
}

// --- end of the stream an .xls file is read from, and checks of the readers ---

// Sheet entries with names of their own that all name one small part: every
// one of the most that a workbook may declare is found and read as the
// import reads it; one more is refused when the workbook is opened.
TEST_F(WorkbookTest, FindsEachOfTheMostSheetsAWorkbookMayDeclare) {
  const auto aliases = [](std::size_t count) {
    json list = json::array();
    // Long names that differ only at their end, as costly to tell apart by
    // comparing them as names can be.
    for (std::size_t i = 1; i < count; ++i) {
      list.push_back({{"name", std::string(100, 'n') + std::to_string(i)}, {"of", 0}});
    }
    return list;
  };
  const json sheets = {{{"name", "First"}, {"rows", {{"a", "b", "c", "d"}, {"1", "2", "3", "4"}}}}};
  for (const auto& [count, refused] : std::vector<std::pair<std::size_t, bool>>{
           {velmo::excel::kMaxSheets, false}, {velmo::excel::kMaxSheets + 1, true}}) {
    const std::string path = file_with(
        velmo::testing::make_xlsx({{"sheets", sheets}, {"aliases", aliases(count)}}), "many.xlsx");
    if (refused) {
      EXPECT_THROW(Workbook::open(path), WorkbookError) << count;
      continue;
    }
    auto workbook = Workbook::open(path);
    ASSERT_EQ(workbook.sheet_names().size(), count);
    std::size_t rows = 0;
    for (const auto& sheet : workbook.sheet_names()) {
      workbook.row_count_hint(sheet);
      EXPECT_EQ(workbook.column_count(sheet), 4u);
      workbook.read_sheet(sheet, 4, [&rows](std::size_t, const std::vector<std::string>&) {
        ++rows;
        return true;
      });
    }
    EXPECT_EQ(rows, 2 * count);
  }
}

// One cell, and one shared string, whose text runs (split by comments) add
// up past the text budget: refused while the reader holds little more than
// the budget, not once the whole text is held.
TEST_F(WorkbookTest, RefusesATextThatOutgrowsTheBudgetBeforeHoldingIt) {
  constexpr std::uint64_t kTextBytes = 100 << 20;
  static_assert(kTextBytes > velmo::excel::kMaxTextBytes * 3 / 2 &&
                kTextBytes < velmo::excel::kMaxInflatedBytes);
  for (const std::string where : {"cell", "string"}) {
    const std::string path =
        file_with(raw_xlsx({{"long_text", {{"bytes", kTextBytes}, {"in", where}}},
                            {"sheet_data", R"(<row r="2"><c r="A2" t="s"><v>0</v></c></row>)"}}),
                  "long.xlsx");
    const std::size_t before = allocations::reset_peak();
    EXPECT_THROW(read(path, "S", 4), WorkbookError) << where;
    // A text held up to the budget, and for a moment the buffer that it
    // grew out of, of half its size: under twice the budget; the whole text
    // held would take more.
    const std::size_t grown = allocations::peak - before;
    EXPECT_LT(grown, 2 * velmo::excel::kMaxTextBytes) << where;
  }
}

// The parts of an .xlsx file that say what the workbook holds: its sheet list
// (xl/workbook.xml) and the relationships that lead to the sheets
// (xl/_rels/workbook.xml.rels). Each may be as large as kMaxStructurePartBytes
// and still cost no more than the workbook's budget; what the reader keeps of
// them counts against that budget.

// A sheet S whose cell A1 holds "a", and the parts of `layout` besides.
std::string structure_case(json layout) {
  layout["sheet_data"] = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c></row>)";
  return raw_xlsx(layout);
}

// Parts filled to the bound with empty elements (as many as fit, which is
// millions), and stored unpacked, so that the upload is no larger than what
// it unpacks to: read holding next to nothing of them, or refused, naming the
// part, once a part is a byte past the bound. Sheet entries that all name
// one relationship of a long target cost no copy of it each.
TEST_F(WorkbookTest, ReadsLargeStructurePartsWithinTheBudget) {
  constexpr std::size_t kBound = velmo::excel::kMaxStructurePartBytes;
  const auto fill = [](const std::string& xml, std::size_t part_bytes) {
    return json{{"xml", xml}, {"times", (kBound - 1024) / xml.size()}, {"part_bytes", part_bytes}};
  };
  const std::string long_target(16 * 1024, 'd');
  struct Case {
    std::string name;
    json layout;
    std::string refused_part;  // empty when the workbook reads
  };
  const std::vector<Case> cases = {
      {"sheet list and relationships as large as such a part may be",
       {{"sheets_fill", fill("<x/>", kBound)}, {"rels_fill", fill("<Relationship/>", kBound)}},
       ""},
      {"the sheet list a byte larger",
       {{"sheets_fill", fill("<x/>", kBound + 1)}},
       "xl/workbook.xml"},
      {"the relationships a byte larger",
       {{"rels_fill", fill("<Relationship/>", kBound + 1)}},
       "xl/_rels/workbook.xml.rels"},
      {"the most sheet entries, all naming one relationship of a long target",
       {{"sheets_fill",
         {{"xml", R"(<sheet name="C{i}" sheetId="{i}" r:id="rLong"/>)"},
          {"times", velmo::excel::kMaxSheets - 1}}},
        {"rels_fill",
         {{"xml", R"(<Relationship Id="rLong" Target=")" + long_target + R"("/>)"}, {"times", 1}}}},
       ""},
  };
  for (const auto& test : cases) {
    const std::string path = file_with(structure_case(test.layout), "structure.xlsx");
    const std::size_t before = allocations::reset_peak();
    if (test.refused_part.empty()) {
      EXPECT_EQ(read(path, "S", 1), (Rows{{"a"}})) << test.name;
    } else {
      try {
        Workbook::open(path);
        ADD_FAILURE() << test.name << ": read";
      } catch (const WorkbookError& e) {
        EXPECT_NE(std::string(e.what()).find(test.refused_part), std::string::npos)
            << test.name << ": " << e.what();
      }
    }
    EXPECT_LT(allocations::peak - before, velmo::excel::kMaxTextBytes) << test.name;
  }
}

// The archive's directory is indexed when the archive opens: an upload of
// empty entries is refused by the entries its directory holds.
TEST_F(WorkbookTest, RefusesAnArchiveOfMorePartsThanAWorkbookMayHave) {
  for (const auto& [parts, refused] : std::vector<std::pair<std::uint64_t, bool>>{
           {velmo::excel::kMaxParts, false}, {velmo::excel::kMaxParts + 1, true}}) {
    const std::string path = file_with(structure_case({{"parts", parts}}), "parts.xlsx");
    if (!refused) {
      EXPECT_EQ(read(path, "S", 1), (Rows{{"a"}})) << parts;
      continue;
    }
    try {
      Workbook::open(path);
      ADD_FAILURE() << parts << " parts read";
    } catch (const WorkbookError& e) {
      EXPECT_NE(std::string(e.what()).find("more parts"), std::string::npos) << e.what();
    }
  }
}

// Each part that the archive holds is charged what the reader keeps of it,
// not only its name: the most parts that a workbook may have, with short
// names, and a text that fits the budget alone leave too little room together.
TEST_F(WorkbookTest, ChargesWhatItKeepsOfEachPartToTheBudget) {
  constexpr std::uint64_t kText = velmo::excel::kMaxTextBytes - (4 << 20);
  for (const auto& [parts, refused] :
       std::vector<std::pair<std::uint64_t, bool>>{{0, false}, {velmo::excel::kMaxParts, true}}) {
    const std::string path =
        file_with(raw_xlsx({{"long_text", {{"bytes", kText}, {"in", "cell"}}}, {"parts", parts}}),
                  "parts.xlsx");
    if (refused) {
      EXPECT_THROW(text_bytes(path), WorkbookError) << parts;
    } else {
      EXPECT_EQ(text_bytes(path), kText) << parts;
    }
  }
}

using velmo::testing::end_record;
using velmo::testing::zip64_end;

// An archive of `parts` empty parts, stored, up to the end of its central
// directory: how the archive ends is each test's own.
struct ZipBody {
  std::string bytes;
  std::uint64_t directory_at = 0;
  std::uint64_t directory_size = 0;
};

ZipBody empty_parts(std::uint64_t parts) {
  std::vector<velmo::testing::ZipEntry> entries;
  for (std::uint64_t i = 0; i < parts; ++i) {
    entries.push_back({.name = "p/" + std::to_string(i), .deflated = false});
  }
  const velmo::testing::Zip zip = velmo::testing::write_zip(entries);
  return {zip.bytes.substr(0, zip.directory_at + zip.directory_size), zip.directory_at,
          zip.directory_size};
}

// The number in kB of the line `field` of /proc/self/status.
std::size_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  }
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// How far the process's resident memory rose above what it was while `work`
// ran, at its peak: what is allocated other than by operator new (zlib's
// state, say) counts too.
std::size_t resident_peak_rise(const std::function<void()>& work) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  const std::size_t before = status_kib("VmHWM");
  work();
  return (status_kib("VmHWM") - before) * 1024;
}

// The bytes that the process has read from files so far.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("rchar:")) return std::stoull(line.substr(6));
  }
  throw std::runtime_error("no rchar in /proc/self/io");
}

// However the end of the archive declares how many entries the directory
// holds (a count written modulo 65536, a Zip64 end record close to where the
// reader starts looking for one, or just inside what it searches), a
// directory of more entries than a workbook may have is refused, holding
// little.
TEST_F(WorkbookTest, RefusesMorePartsHoweverTheArchiveDeclaresTheirCount) {
  constexpr std::uint64_t kParts = 100'000;
  const ZipBody body = empty_parts(kParts);
  // Comments of 65535 bytes and less put the end record 0, 10 and 19 bytes
  // into the last 65557 bytes of the archive, which hold the largest end
  // record with its comment; a byte after the largest comment puts it on the
  // first byte searched, 64 KiB and the record's 22 bytes from the end.
  const auto zip64_ending = [&body](std::size_t comment, std::size_t trailing) {
    return body.bytes +
           zip64_end(body.bytes.size(), kParts, body.directory_size, body.directory_at) +
           end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, comment) + std::string(comment, ' ') +
           std::string(trailing, ' ');
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a count modulo 65536",
       body.bytes + end_record(kParts % 65536, body.directory_size, body.directory_at)},
      {"a Zip64 end, 0 bytes in", zip64_ending(65535, 0)},
      {"a Zip64 end, 10 bytes in", zip64_ending(65525, 0)},
      {"a Zip64 end, 19 bytes in", zip64_ending(65516, 0)},
      {"a Zip64 end, a byte before", zip64_ending(65535, 1)},
  };
  for (const auto& [name, bytes] : cases) {
    const std::string path = file_with(bytes, "parts.zip");
    const std::size_t rise = resident_peak_rise([&, name = name] {
      try {
        Workbook::open(path);
        ADD_FAILURE() << name << ": opened";
      } catch (const WorkbookError& e) {
        EXPECT_NE(std::string(e.what()).find("more parts"), std::string::npos)
            << name << ": " << e.what();
      }
    });
    EXPECT_LT(rise, std::size_t{4} << 20) << name;
  }
}

// An archive whose end record is repeated after it: the last copy ends the
// archive, which reads as the same archive with one, its directory read once,
// no more of the file read.
TEST_F(WorkbookTest, ReadsTheDirectoryOnceWhateverTheArchiveTailRepeats) {
  const std::string single = structure_case({{"parts", 20'005}});
  const std::string end = single.substr(single.size() - 22);
  ASSERT_EQ(end.substr(0, 4), "PK\x05\x06");
  const auto bytes_to_read = [](const std::string& path) {
    const std::uint64_t before = bytes_read();
    EXPECT_EQ(read(path, "S", 1), (Rows{{"a"}})) << path;
    return bytes_read() - before;
  };
  const std::uint64_t single_read = bytes_to_read(file_with(single, "single.xlsx"));
  EXPECT_LE(bytes_to_read(file_with(single + repeated(end, 99), "repeated.xlsx")), single_read);
}

// The end of an archive is the last end record that can be one: its comment
// within the file, its disks 0, its two counts equal. A look-alike in the
// archive's comment that cannot be one is passed over, and the workbook
// reads; one that can is the end, and the workbook is refused for what it
// declares (no parts; through a Zip64 look-alike, a million parts in a
// directory that runs past the file, which is damage).
TEST_F(WorkbookTest, TakesTheLastRecordThatCanEndTheArchive) {
  const std::string workbook = structure_case({});
  ASSERT_EQ(workbook.substr(workbook.size() - 22, 4), "PK\x05\x06");
  const std::string zip64_look_alike = zip64_end(workbook.size(), 1'000'000, 46'000'000, 0) +
                                       end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
  std::string other_disk = end_record(0, 0, 0);
  other_disk[4] = 1;
  std::string directory_on_other_disk = end_record(0, 0, 0);
  directory_on_other_disk[6] = 1;
  std::string counts_differ = end_record(0, 0, 0);
  counts_differ[8] = 1;
  struct Case {
    std::string name;
    std::string comment;
    std::string answer;  // a part of it
  };
  const std::vector<Case> cases = {
      {"a text", std::string(200, 'c'), "read a"},
      {"an end record of another disk", other_disk, "read a"},
      {"an end record whose directory is on another disk", directory_on_other_disk, "read a"},
      {"an end record whose two counts differ", counts_differ, "read a"},
      {"an end record whose comment runs past the file", end_record(0, 0, 0, 1), "read a"},
      {"an end record of no parts", end_record(0, 0, 0), "not a readable workbook"},
      {"a Zip64 end record and its locator", zip64_look_alike, "The workbook is damaged"},
  };
  for (const auto& test : cases) {
    std::string bytes = workbook;
    bytes[bytes.size() - 2] = static_cast<char>(test.comment.size() & 0xFF);
    bytes[bytes.size() - 1] = static_cast<char>(test.comment.size() >> 8);
    const std::string got = answer(file_with(bytes + test.comment, "comment.xlsx"));
    EXPECT_NE(got.find(test.answer), std::string::npos) << test.name << ": " << got;
  }
}

// The archive's directory and parts as its reader takes them: sizes, checksum
// and method from the directory (so that a local header whose sizes wait in a
// data descriptor reads), Zip64 sizes and offsets from its extra fields and its
// end record through the locator. Each refusal changes one field of the
// sheet's directory entry in the plain archive, which reads, and is answered
// with its own reason.
TEST_F(WorkbookTest, AnswersEachArchiveShapeWithItsOwnReason) {
  using velmo::testing::ZipEntry;
  const auto with = [](const std::function<void(ZipEntry&)>& change) {
    auto parts = velmo::testing::one_cell_workbook();
    for (auto& part : parts) change(part);
    return parts;
  };
  const velmo::testing::Zip plain = velmo::testing::write_zip(velmo::testing::one_cell_workbook());
  const std::size_t sheet_entry = plain.entry_at.back();
  const auto changed = [&plain, sheet_entry](std::size_t field, std::uint32_t value,
                                             std::size_t width) {
    std::string bytes = plain.bytes;
    for (std::size_t i = 0; i < width; ++i) {
      bytes[sheet_entry + field + i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
  };
  const std::uint32_t flags = u32_in(plain.bytes, sheet_entry + 8) & 0xFFFF;
  const std::uint32_t crc = u32_in(plain.bytes, sheet_entry + 16);
  const std::uint32_t packed = u32_in(plain.bytes, sheet_entry + 20);
  struct Case {
    std::string name;
    std::string bytes;
    std::string answer;  // a part of it
  };
  const std::vector<Case> cases = {
      {"deflated parts", plain.bytes, "read a"},
      {"stored parts",
       velmo::testing::write_zip(with([](ZipEntry& p) { p.deflated = false; })).bytes, "read a"},
      {"data descriptors",
       velmo::testing::write_zip(with([](ZipEntry& p) { p.data_descriptor = true; })).bytes,
       "read a"},
      {"Zip64 extra fields and end record",
       velmo::testing::write_zip(with([](ZipEntry& p) { p.zip64 = true; }), true).bytes, "read a"},
      {"Zip64 with data descriptors, stored",
       velmo::testing::write_zip(with([](ZipEntry& p) {
                                   p.zip64 = p.data_descriptor = true;
                                   p.deflated = false;
                                 }),
                                 true)
           .bytes,
       "read a"},
      {"a wrong checksum", changed(16, crc ^ 1, 4), "checksum does not match"},
      {"method 12 (bzip2)", changed(10, 12, 2), "method this reader does not know (12)"},
      {"method 14 (LZMA)", changed(10, 14, 2), "method this reader does not know (14)"},
      {"encrypted", changed(8, flags | 1, 2), "encrypted"},
      {"data running into the directory", changed(20, packed + 1, 4), "is damaged"},
  };
  for (const auto& test : cases) {
    const std::string got = answer(file_with(test.bytes, "shape.xlsx"));
    EXPECT_NE(got.find(test.answer), std::string::npos) << test.name << ": " << got;
  }
}

// An embedded document stored as it is (a .docx is itself a zip archive) holds
// an end record of its own: the workbook's is the last in the file.
TEST_F(WorkbookTest, ReadsAWorkbookWhoseLastPartIsAStoredDocument) {
  const std::string document =
      velmo::testing::write_zip({{.name = "word/document.xml", .content = "<document/>"}}).bytes;
  auto parts = velmo::testing::one_cell_workbook();
  parts.push_back({.name = "xl/embeddings/Document.docx", .content = document, .deflated = false});
  EXPECT_EQ(answer(file_with(velmo::testing::write_zip(parts).bytes, "embedded.xlsx")), "read a");
}

// The directory is where and what its end record says, or the archive is
// damaged: an offset past the directory's start, a size a byte short or long,
// a count one more or one fewer, each where the archive as written reads.
TEST_F(WorkbookTest, RefusesADirectoryThatIsNotWhatItsEndRecordSays) {
  const velmo::testing::Zip zip = velmo::testing::write_zip(velmo::testing::one_cell_workbook());
  const std::size_t end = zip.bytes.size() - 22;
  const auto changed = [&zip, end](std::size_t field, std::uint64_t value, std::size_t width) {
    std::string bytes = zip.bytes;
    for (std::size_t i = 0; i < width; ++i) {
      bytes[end + field + i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
  };
  const std::uint64_t entries = zip.entry_at.size();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"as written", zip.bytes},
      {"offset a byte on", changed(16, zip.directory_at + 1, 4)},
      {"offset past the file", changed(16, zip.bytes.size() + 100, 4)},
      {"size a byte short", changed(12, zip.directory_size - 1, 4)},
      {"size a byte long", changed(12, zip.directory_size + 1, 4)},
      {"one entry more", changed(8, (entries + 1) * 0x10001, 4)},
      {"one entry fewer", changed(8, (entries - 1) * 0x10001, 4)},
  };
  for (const auto& [name, bytes] : cases) {
    const std::string got = answer(file_with(bytes, "directory.xlsx"));
    EXPECT_EQ(got, name == "as written" ? "read a" : "The workbook is damaged") << name;
  }
}

// Each refusal says what is wrong. Damage to a part's data names the part,
// whichever way its unpacking goes wrong; a directory that its end record
// declares and that neither it nor the file can hold is damage; "more parts"
// is said only of a directory that holds more than a workbook may, "an
// unreasonable size" only of what unpacks to far more than its file. Each
// refusal differs from a case that reads only in what its check looks at.
// Of two parts whose names differ only in case, the first in the directory is
// the one read.
TEST_F(WorkbookTest, AnswersDamageAsDamageNamingThePart) {
  using velmo::testing::put_little_endian;
  using velmo::testing::write_zip;
  using velmo::testing::ZipEntry;
  // The sheet holds, after "a" in A1, rows of random letters that pack to
  // some kilobytes: room to damage its packed data in the middle.
  auto parts = velmo::testing::one_cell_workbook();
  std::string rows;
  const std::string letters = random_letters(12 * 400);
  for (std::size_t row = 2; row <= 400; ++row) {
    rows += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) +
            "\" t=\"inlineStr\"><is><t>" + letters.substr(12 * (row - 2), 12) +
            "</t></is></c></row>";
  }
  ZipEntry& sheet = parts.back();
  sheet.content.insert(sheet.content.find("</sheetData>"), rows);

  const velmo::testing::Zip plain = write_zip(parts);
  const std::size_t sheet_entry = plain.entry_at.back();
  const std::uint32_t packed = u32_in(plain.bytes, sheet_entry + 20);
  const std::uint32_t size = u32_in(plain.bytes, sheet_entry + 24);
  const std::size_t data_at = u32_in(plain.bytes, sheet_entry + 42) + 30 + sheet.name.size();
  ASSERT_GT(packed, 3000u);
  // `bytes` with `value` written over them at `at`, `width` bytes of it.
  const auto overwritten = [](std::string bytes, std::size_t at, std::uint64_t value,
                              std::size_t width) {
    std::string field;
    put_little_endian(field, value, width);
    return bytes.replace(at, width, field);
  };
  std::string zeroed = plain.bytes;
  std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(data_at + packed / 2 - 512), 1024, '\0');
  const auto first_byte = static_cast<unsigned char>(plain.bytes[data_at]);

  auto stored_parts = parts;
  stored_parts.back().deflated = false;
  const velmo::testing::Zip stored = write_zip(stored_parts);
  const std::uint32_t stored_crc = u32_in(stored.bytes, stored.entry_at.back() + 16);

  // The sheet padded with 2 MiB of spaces, which pack some thousand times.
  const auto padded = [&parts](bool deflated) {
    auto all = parts;
    all.back().content.insert(all.back().content.find("<sheetData>"), std::size_t{2} << 20, ' ');
    all.back().deflated = deflated;
    return write_zip(all).bytes;
  };

  // The archive with `comment` as its own.
  const auto with_comment = [&plain](const std::string& comment) {
    std::string bytes = plain.bytes;
    bytes[bytes.size() - 2] = static_cast<char>(comment.size() & 0xFF);
    bytes[bytes.size() - 1] = static_cast<char>(comment.size() >> 8);
    return bytes + comment;
  };
  // A Zip64 end record, its locator and an end record that sends the reader
  // to them: a million parts in a directory of 46 bytes.
  const std::string look_alike =
      zip64_end(plain.bytes.size(), 1'000'000, 46, 0) + end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);

  // The workbook's parts and empty ones after them, `total` in all, its end
  // a Zip64 end record or a classic one, whose count reads `total` modulo
  // 65536.
  const auto many_parts = [](std::size_t total, bool zip64) {
    auto all = velmo::testing::one_cell_workbook();
    for (std::size_t i = all.size(); i < total; ++i) {
      all.push_back({.name = "p/" + std::to_string(i), .header_of_first = true});
    }
    return write_zip(all, zip64).bytes;
  };

  // The sheet's name in other case, holding "b" in A1, before or after it.
  const auto with_twin = [&parts](bool before) {
    auto all = parts;
    ZipEntry twin = all.back();
    twin.name = "XL/Worksheets/SHEET1.xml";
    twin.content.replace(twin.content.find("<t>a</t>"), 8, "<t>b</t>");
    all.insert(before ? all.end() - 1 : all.end(), twin);
    return write_zip(all).bytes;
  };

  const std::string damaged = "The workbook's part xl/worksheets/sheet1.xml is damaged ";
  const std::string more_parts =
      "The workbook's archive holds more parts than a workbook may (65536)";
  struct Case {
    std::string name;
    std::string bytes;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"as written", plain.bytes, "read a"},
      {"1 KiB of its packed data zeroed", zeroed,
       damaged + "(it unpacks to more bytes than its directory entry says)"},
      {"its size a byte short", overwritten(plain.bytes, sheet_entry + 24, size - 1, 4),
       damaged + "(it unpacks to more bytes than its directory entry says)"},
      {"its size a byte long", overwritten(plain.bytes, sheet_entry + 24, size + 1, 4),
       damaged + "(it unpacks to fewer bytes than its directory entry says)"},
      {"its first block of no type there is",
       overwritten(plain.bytes, data_at, first_byte | 0x06, 1),
       damaged + "(its packed data is invalid)"},
      {"its packed size a byte short", overwritten(plain.bytes, sheet_entry + 20, packed - 1, 4),
       damaged + "(its packed data is cut short)"},
      {"stored", stored.bytes, "read a"},
      {"stored, its checksum wrong",
       overwritten(stored.bytes, stored.entry_at.back() + 16, stored_crc ^ 1, 4),
       damaged + "(its checksum does not match)"},
      {"2 MiB of spaces, stored", padded(false), "read a"},
      {"2 MiB of spaces, deflated", padded(true), "The workbook unpacks to an unreasonable size"},
      {"a comment", with_comment(std::string(look_alike.size(), 'c')), "read a"},
      {"a Zip64 look-alike in its comment: a million parts in 46 bytes", with_comment(look_alike),
       "The workbook is damaged"},
      {"65 536 parts, a classic end (its count reads 0)", many_parts(65'536, false), "read a"},
      {"65 537 parts, a classic end (its count reads 1)", many_parts(65'537, false), more_parts},
      {"65 536 parts, a Zip64 end", many_parts(65'536, true), "read a"},
      {"65 537 parts, a Zip64 end", many_parts(65'537, true), more_parts},
      {"the sheet's name in other case before it", with_twin(true), "read b"},
      {"the sheet's name in other case after it", with_twin(false), "read a"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(answer(file_with(test.bytes, "damage.xlsx")), test.answer) << test.name;
  }
}

// The names of an archive's parts come from the upload. 65 531 names that
// add up to one djb2 hash (the pairs "Ab" and "BA" add the same), after a
// common start of 400 bytes, and as many ordinary names of the same length:
// the archive of either reads alike, reading as many bytes and holding as
// much. (What each takes in time is bench/xlsx_archive_bench.cpp's.)
TEST_F(WorkbookTest, ReadsAnArchiveOfCollidingNamesAsOneOfOrdinaryNames) {
  constexpr std::size_t kNames = 65'531;
  struct Measure {
    std::uint64_t read;
    std::size_t held;
  };
  const auto measure = [&](bool colliding) {
    const std::string path =
        file_with(velmo::testing::archive_of_names(kNames, 400, colliding), "names.xlsx");
    const std::uint64_t before = bytes_read();
    const std::size_t held_before = allocations::reset_peak();
    EXPECT_EQ(answer(path), "read a") << colliding;
    return Measure{bytes_read() - before, allocations::peak - held_before};
  };
  const Measure ordinary = measure(false);
  const Measure colliding = measure(true);
  EXPECT_LE(colliding.read, ordinary.read + 4096);
  EXPECT_LE(colliding.held, ordinary.held + (std::size_t{1} << 20));
}

// 250 names of 65 535 bytes, the longest a name may be: the reader holds
// them once at its peak, not again while their storage grows.
TEST_F(WorkbookTest, HoldsTheNamesOfTheDirectoryOnce) {
  constexpr std::size_t kNames = 250;
  constexpr std::size_t kNameBytes = 65'535;
  const std::string path =
      file_with(velmo::testing::archive_of_names(kNames, kNameBytes - 32, false), "long.xlsx");
  const std::size_t before = allocations::reset_peak();
  EXPECT_EQ(answer(path), "read a");
  EXPECT_LT(allocations::peak - before, kNames * kNameBytes * 5 / 4);
}

// Directory entries packed with one-byte extra fields, 13 107 to an entry:
// opening the archive skips them, holding nothing of them, so that what it
// takes stays well within the upload's size.
TEST_F(WorkbookTest, SkipsTheExtraFieldsOfTheDirectory) {
  std::string one_byte_fields;
  for (std::size_t i = 0; i < 13'107; ++i) {
    velmo::testing::put_little_endian(one_byte_fields, 0xCAFE, 2);
    velmo::testing::put_little_endian(one_byte_fields, 1, 2);
    one_byte_fields += 'x';
  }
  auto parts = velmo::testing::one_cell_workbook();
  for (std::size_t i = 0; i < 400; ++i) {
    parts.push_back({.name = "pad/" + std::to_string(i),
                     .directory_extra = one_byte_fields,
                     .header_of_first = true});
  }
  const std::string bytes = velmo::testing::write_zip(parts).bytes;
  ASSERT_GT(bytes.size(), std::size_t{25} << 20);
  const std::string path = file_with(bytes, "extra.xlsx");
  const std::size_t rise = resident_peak_rise([&] { EXPECT_EQ(answer(path), "read a"); });
  EXPECT_LT(rise, bytes.size() / 4);
}

// The room for the names is charged when the archive opens, and what the
// directory's extra fields took of it given back: 48 MiB of text (a shared
// string of 1 MiB in 48 cells) read beside 26 MB of them as they read alone,
// where charging the extra fields as names would pass the budget.
TEST_F(WorkbookTest, ChargesNothingForTheExtraFieldsOfTheDirectory) {
  constexpr std::size_t kCells = 48;
  const std::string letters = random_letters(std::size_t{1} << 20);
  auto parts = velmo::testing::one_cell_workbook();
  std::string& rels = parts[3].content;
  rels.insert(rels.find("</Relationships>"),
              R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/)"
              R"(officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)");
  std::string rows;
  for (std::size_t row = 1; row <= kCells; ++row) {
    rows += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) +
            "\" t=\"s\"><v>0</v></c></row>";
  }
  std::string& sheet = parts[4].content;
  const std::size_t data = sheet.find("<sheetData>") + 11;
  sheet.replace(data, sheet.find("</sheetData>") - data, rows);
  parts.push_back(
      {.name = "xl/sharedStrings.xml", .content = "<sst><si><t>" + letters + "</t></si></sst>"});
  std::string one_byte_fields;
  for (std::size_t i = 0; i < 13'107; ++i) {
    velmo::testing::put_little_endian(one_byte_fields, 0xCAFE, 2);
    velmo::testing::put_little_endian(one_byte_fields, 1, 2);
    one_byte_fields += 'x';
  }
  for (const bool extra_fields : {false, true}) {
    auto all = parts;
    for (std::size_t i = 0; extra_fields && i < 400; ++i) {
      all.push_back({.name = "pad/" + std::to_string(i),
                     .directory_extra = one_byte_fields,
                     .header_of_first = true});
    }
    const std::string path = file_with(velmo::testing::write_zip(all).bytes, "extra.xlsx");
    EXPECT_EQ(text_bytes(path), kCells * letters.size()) << extra_fields;
  }
}

// Sheet entries that each name a relationship of their own, by long ids, to
// long targets: what the reader keeps of them (their ids and targets, some
// 7 MB each) and a cell's text that alone fits the budget add up past it. The same
// entries with short ids and targets leave room for the text.
TEST_F(WorkbookTest, ChargesWhatItKeepsOfTheStructurePartsToTheBudget) {
  constexpr std::size_t kEntries = 900;
  constexpr std::size_t kLong = 8000;
  constexpr std::uint64_t kRoom = 10 << 20;
  constexpr std::uint64_t kText = velmo::excel::kMaxTextBytes - kRoom;
  // The ids and the targets together leave too little room for the text;
  // either alone leaves enough, so that each must be counted.
  static_assert(2 * kEntries * kLong > kRoom && kEntries * (kLong + 200) < kRoom - (2 << 20));
  for (const auto& [length, refused] :
       std::vector<std::pair<std::size_t, bool>>{{1, false}, {kLong, true}}) {
    const std::string id(length, 'r');
    const std::string target(length, 't');
    const std::string path = file_with(
        structure_case(
            {{"long_text", {{"bytes", kText}, {"in", "cell"}}},
             {"sheets_fill",
              {{"xml", R"(<sheet name="C{i}" sheetId="{i}" r:id=")" + id + R"({i}"/>)"},
               {"times", kEntries}}},
             {"rels_fill",
              {{"xml", R"(<Relationship Id=")" + id + R"({i}" Target=")" + target + R"("/>)"},
               {"times", kEntries}}}}),
        "kept.xlsx");
    if (refused) {
      EXPECT_THROW(text_bytes(path), WorkbookError) << length;
    } else {
      EXPECT_EQ(text_bytes(path), kText + 1) << length;  // the long text, then "a"
    }
  }
}

// Sheet lists and relationships written otherwise than the tests' own
// writers write them: read as a parser of whole documents reads them, UTF-16
// included. One in UTF-32, which no workbook may use, is refused.
TEST_F(WorkbookTest, ReadsSheetListsAndRelationshipsAsWritten) {
  const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string r_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string workbook = "<workbook xmlns=\"" + main_ns + "\" xmlns:r=\"" + r_ns + "\">";
  const std::string relationships =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  // Written in UTF-16 with its byte-order mark, as XML asks of it.
  const std::string utf16_list = "\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + workbook +
                                 "<sheets><sheet name=\"\u6C49 \U0001F600\" r:id=\"rId1\"/>"
                                 "</sheets></workbook>";
  struct Case {
    std::string name;
    json layout;
    std::vector<std::string> sheets;  // each reads "a"
    std::string refusal;              // a part of the reason, when refused
  };
  const std::vector<Case> cases = {
      {"prefixes, single quotes, a declaration, comments and references",
       {{"workbook_xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<x:workbook xmlns:x=\"" +
             main_ns + "\" xmlns:r=\"" + r_ns +
             "\"><!-- <sheets> --><?pi <sheets>?><x:sheets><x:sheet "
             "name='Q&amp;A &#x6C49;' sheetId='1' r:id='rId1'/></x:sheets>"
             "</x:workbook>"}},
       {"Q&A \u6C49"},
       ""},
      {"white space in a name, as itself and as references",
       {{"workbook_xml", workbook + "<sheets><sheet name=\"a\tb\r\nc\nd&#9;e&#10;f\" "
                                    "r:id=\"rId1\"/></sheets></workbook>"}},
       {"a b c d\te\nf"},
       ""},
      {"only the first list that is the workbook's own",
       {{"workbook_xml",
         workbook + R"(<extLst><sheets><sheet name="Deep" r:id="rId1"/></sheets></extLst>)"
                    R"(<sheets><sheet name="S" r:id="rId1"/><g><sheet name="In" r:id="rId1"/></g>)"
                    R"(</sheets><sheets><sheet name="Later" r:id="rId1"/></sheets></workbook>)"}},
       {"S"},
       ""},
      {"an id listed twice, and targets with steps back and from the root",
       {{"workbook_xml", workbook + R"(<sheets><sheet name="S" r:id="rId1"/>)"
                                    R"(<sheet name="T" r:id="rId3"/></sheets></workbook>)"},
        {"rels_xml",
         relationships +
             R"(<Relationship Id="rId1" Target="worksheets/none.xml"/>)"
             R"(<Relationship Id="rId1" Target="../xl/./none/../worksheets/sheet1.xml"/>)"
             R"(<Relationship Id="rId3" Target="/xl/worksheets/sheet1.xml"/>)"
             "</Relationships>"}},
       {"S", "T"},
       ""},
      {"a sheet entry whose relationship is not listed",
       {{"workbook_xml", workbook + R"(<sheets><sheet name="S" r:id="rId1"/>)"
                                    R"(<sheet name="T" r:id="rId9"/></sheets></workbook>)"}},
       {},
       "names a sheet that it lacks"},
      {"a sheet list in UTF-16, little-endian, a name beyond the first plane",
       {{"workbook_xml", utf16_list}, {"workbook_encoding", "utf-16-le"}},
       {"\u6C49 \U0001F600"},
       ""},
      {"a sheet list in UTF-16, big-endian",
       {{"workbook_xml", utf16_list}, {"workbook_encoding", "utf-16-be"}},
       {"\u6C49 \U0001F600"},
       ""},
      {"a sheet list in UTF-32",
       {{"workbook_xml", utf16_list}, {"workbook_encoding", "utf-32-le"}},
       {},
       "UTF-16"},
  };
  for (const auto& test : cases) {
    const std::string path = file_with(structure_case(test.layout), "written.xlsx");
    if (!test.refusal.empty()) {
      try {
        Workbook::open(path);
        ADD_FAILURE() << test.name << ": read";
      } catch (const WorkbookError& e) {
        EXPECT_NE(std::string(e.what()).find(test.refusal), std::string::npos)
            << test.name << ": " << e.what();
      }
      continue;
    }
    EXPECT_EQ(Workbook::open(path).sheet_names(), test.sheets) << test.name;
    for (const auto& sheet : test.sheets) {
      EXPECT_EQ(read(path, sheet, 1), (Rows{{"a"}})) << test.name << ": " << sheet;
    }
  }
}

// Cells outside any row have no row number: such a sheet is refused. A stray
// end of a row hands over nothing more, and no row number wraps around.
TEST_F(WorkbookTest, RefusesACellOutsideAnyRowAndIgnoresAStrayRowEnd) {
  const std::string cell = R"(<c r="A1" t="inlineStr"><is><t>x</t></is></c>)";
  const std::string row = R"(<row r="1">)" + cell + "</row>";
  struct Case {
    std::string name;
    std::string sheet_data;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a row", row, false},
      {"a row and a stray end", row + "</row>", false},
      {"a cell outside any row", cell + "</row>", true},
      {"a cell after a row", row + cell + "</row>", true},
  };
  for (const auto& test : cases) {
    const std::string path = file_with(raw_xlsx({{"sheet_data", test.sheet_data}}), "rows.xlsx");
    if (test.refused) {
      EXPECT_THROW(read(path, "S", 1), WorkbookError) << test.name;
      continue;
    }
    std::vector<std::size_t> numbers;
    Workbook::open(path).read_sheet(
        "S", 1, [&numbers](std::size_t number, const std::vector<std::string>&) {
          numbers.push_back(number);
          return true;
        });
    EXPECT_EQ(numbers, std::vector<std::size_t>{0}) << test.name;
  }
}

TEST(NumberText, ShowsNumbersAsAWorkbookDoes) {
  const std::vector<std::pair<double, std::string>> cases = {{0, "0"},
                                                             {7, "7"},
                                                             {-3, "-3"},
                                                             {1.5, "1.5"},
                                                             {0.1 + 0.2, "0.30000000000000004"},
                                                             {1e15, "1e+15"},
                                                             {123456789012345, "123456789012345"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(velmo::excel::number_text(value), text);
}

}  // namespace
