// The workbook reader and writer against workbooks made by other programs.
#include "host/excel/workbook.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/excel/writer.hpp"
#include "host/utils/excel.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/workbooks.hpp"

namespace {

using nlohmann::json;
using velmo::excel::Workbook;
using velmo::excel::WorkbookError;
using Rows = std::vector<std::vector<std::string>>;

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
}

// A sheet of an .xls file that declares the most cells a sheet may have,
// in a file of a few kilobytes.
std::string xls_declaring_every_cell() {
  std::ifstream in(VELMO_SOURCE_DIR "/tests/host/excel/fixtures/prompts.xls", std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string dimension("\x00\x02\x0e\x00", 4);
  const std::string every_cell("\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x01\x00\x00", 14);
  for (auto at = bytes.find(dimension); at != std::string::npos;
       at = bytes.find(dimension, at + 1)) {
    bytes.replace(at + 4, every_cell.size(), every_cell);
  }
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
      {".xls declaring 65536 x 256 cells", xls_declaring_every_cell()},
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
