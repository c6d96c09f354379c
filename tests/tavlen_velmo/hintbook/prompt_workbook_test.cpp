// The prompt workbook layout: what an import makes of a sheet's rows, and
// what the export and the template write.
#include "tavlen_velmo/hintbook/api/prompt_workbook.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "host/log.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/workbooks.hpp"

namespace {

using nlohmann::json;
using tavlen_velmo::hintbook::api::HintbookInfo;
using tavlen_velmo::hintbook::api::HintbookTypeEnum;
using Rows = std::vector<std::vector<std::string>>;

const velmo::i18n::Trans kEnglish(velmo::i18n::Language::kEnglish);

class PromptWorkbookTest : public ::testing::Test {
 protected:
  std::vector<HintbookInfo> import(const json& sheets) {
    const std::string path = folder_.file("upload.xlsx");
    std::ofstream(path, std::ios::binary) << velmo::testing::make_xlsx({{"sheets", sheets}});
    return tavlen_velmo::hintbook::api::read_import_entries(path, HintbookTypeEnum::ANALYSIS,
                                                            kEnglish);
  }

  static json sheet(const std::string& name, const json& rows) {
    return {{"name", name}, {"rows", rows}};
  }

  velmo::testing::TempFolder folder_;
};

TEST_F(PromptWorkbookTest, ImportReadsTheCellsAsTheLayoutSays) {
  struct Case {
    json cells;  // columns A to D
    std::string name, prompt;
    std::vector<std::string> datasources;
    bool specific_ds;
  };
  const std::vector<Case> cases = {
      {{"  Revenue ", " Use net ", "  Sales , ,HR,  ", " YES "},
       "Revenue",
       "Use net",
       {"Sales", "", "HR", ""},
       false},
      {{"a", "b", "Sales，HR", "y"}, "a", "b", {"Sales，HR"}, false},
      {{"\u3000Revenue\u00a0", "\u2003Use net\u3000", "Sales\u3000,\u00a0HR", "\u3000Yes\u00a0"},
       "Revenue",
       "Use net",
       {"Sales", "HR"},
       false},
      {{"a", "b", "   ", "True"}, "a", "b", {}, false},
      {{"a", "b", "A,,B", "N"}, "a", "b", {"A", "", "B"}, true},
      {{"a", "b", nullptr, "no"}, "a", "b", {}, true},
      {{"a", "b", nullptr, "1"}, "a", "b", {}, true},
      {{"a", "b", nullptr, nullptr}, "a", "b", {}, true},
      {{nullptr, nullptr, nullptr, "Y"}, "", "", {}, false},
      {{7, 1.5, nullptr, nullptr}, "7", "1.5", {}, true},
  };
  json rows = json::array({{"any", "header", "texts", "at all", "extra"}});
  for (const auto& test : cases) rows.push_back(test.cells);
  rows.push_back({nullptr, nullptr, nullptr, nullptr, "only column E"});
  const auto entries = import(json::array({sheet("S", rows)}));

  ASSERT_EQ(entries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].cells.dump());
    EXPECT_EQ(entries[i].name, cases[i].name);
    EXPECT_EQ(entries[i].prompt, cases[i].prompt);
    EXPECT_EQ(entries[i].datasource_names, cases[i].datasources);
    EXPECT_EQ(entries[i].specific_ds, cases[i].specific_ds);
    EXPECT_EQ(entries[i].type, HintbookTypeEnum::ANALYSIS);
    EXPECT_FALSE(entries[i].id);
  }
}

TEST_F(PromptWorkbookTest, ImportReadsEverySheetAndRefusesANarrowOne) {
  const json first = sheet("One", {{"h1", "h2", "h3", "h4"}, {"a", "b", "", "Y"}});
  const json second = sheet("Two", {{"h1", "h2", "h3", "h4"}, {"c", "d", "", "N"}});
  EXPECT_EQ(import(json::array({first, second})).size(), 2u);

  const json narrow = sheet("Narrow", {{"h1", "h2", "h3"}, {"c", "d", "x"}});
  try {
    import(json::array({first, narrow}));
    FAIL() << "a three-column sheet was imported";
  } catch (const velmo::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.detail(), kEnglish("i18n_excel_import.col_num_not_match"));
  }
}

TEST_F(PromptWorkbookTest, ExportWritesTheLayoutAsTextCells) {
  HintbookInfo limited;
  limited.name.emplace("007");
  limited.prompt.emplace("0123");
  limited.specific_ds = true;
  limited.datasource_names = {"Sales", "Finance, Europe", "HR"};
  HintbookInfo limited_to_none;
  limited_to_none.name.emplace("n");
  limited_to_none.prompt.emplace("p");
  limited_to_none.specific_ds = true;
  HintbookInfo for_all;
  for_all.name.emplace("all");
  for_all.prompt.emplace("p");
  for_all.specific_ds = false;
  for_all.datasource_names = {"Sales"};

  const json workbook = velmo::testing::read_xlsx(
      tavlen_velmo::hintbook::api::export_workbook({limited, limited_to_none, for_all}, kEnglish));
  EXPECT_EQ(workbook["sheets"][0]["name"], "Sheet1");
  const Rows expected = {
      {kEnglish("i18n_hintbook.prompt_word_name"), kEnglish("i18n_hintbook.prompt_word_content"),
       kEnglish("i18n_hintbook.effective_data_sources"),
       kEnglish("i18n_hintbook.all_data_sources")},
      {"007", "0123", "Sales, Finance, Europe, HR", "N"},
      {"n", "p", "", "N"},
      {"all", "p", "", "Y"}};
  EXPECT_EQ(velmo::testing::sheet_texts(workbook), expected);
  for (const auto& row : workbook["sheets"][0]["rows"]) {
    for (const auto& cell : row) EXPECT_NE(cell["type"], "n") << cell;
  }
  const json empty =
      velmo::testing::read_xlsx(tavlen_velmo::hintbook::api::export_workbook({}, kEnglish));
  EXPECT_EQ(velmo::testing::sheet_texts(empty).size(), 1u);
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Texts that no cell holds are cut to 32 766 characters and an ellipsis,
// counted in characters, never inside one; texts that fit stay whole.
struct CutCase {
  std::string text;
  std::string written;
};

std::vector<CutCase> cut_cases() {
  return {{std::string(40000, 'n'), std::string(32766, 'n') + "\u2026"},
          {repeated("\u00e9", 40000), repeated("\u00e9", 32766) + "\u2026"},
          {repeated("\U0001F600", 32768), repeated("\U0001F600", 32766) + "\u2026"},
          {std::string(32767, 'x'), std::string(32767, 'x')},
          {repeated("\u9500", 32767), repeated("\u9500", 32767)}};
}

TEST_F(PromptWorkbookTest, ErrorWorkbookCutsTextsThatNoCellHolds) {
  std::vector<tavlen_velmo::hintbook::curd::hintbook::FailedRecord> refused;
  for (const auto& test : cut_cases()) {
    auto& failed = refused.emplace_back();
    failed.data.name = "n";
    failed.data.prompt = test.text;
    failed.errors = "too long";
  }
  const std::string path = folder_.file("upload_error.xlsx");
  tavlen_velmo::hintbook::api::write_error_workbook(path, refused, kEnglish);

  std::ifstream file(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  const Rows texts = velmo::testing::sheet_texts(velmo::testing::read_xlsx(bytes));
  ASSERT_EQ(texts.size(), cut_cases().size() + 1);
  for (std::size_t i = 0; i < cut_cases().size(); ++i) {
    EXPECT_EQ(texts[i + 1][1], cut_cases()[i].written) << i;
    EXPECT_EQ(texts[i + 1][4], "too long");
  }
}

// One prompt too long for a cell (stored before such texts were refused)
// does not stop the export of the others: it is cut, and a warning names it.
TEST_F(PromptWorkbookTest, ExportCutsAPromptThatNoCellHoldsAndSaysWhich) {
  std::vector<HintbookInfo> records;
  for (std::size_t i = 0; i < cut_cases().size(); ++i) {
    auto& record = records.emplace_back();
    record.id = static_cast<std::int64_t>(i + 1);
    record.name = "prompt " + std::to_string(i);
    record.prompt = cut_cases()[i].text;
  }
  velmo::LogCapture logs;
  const Rows texts = velmo::testing::sheet_texts(
      velmo::testing::read_xlsx(tavlen_velmo::hintbook::api::export_workbook(records, kEnglish)));
  ASSERT_EQ(texts.size(), cut_cases().size() + 1);
  for (std::size_t i = 0; i < cut_cases().size(); ++i) {
    EXPECT_EQ(texts[i + 1][1], cut_cases()[i].written) << i;
  }
  std::vector<std::string> warnings;
  for (const auto& record : logs.records()) {
    if (record.level == spdlog::level::warn) warnings.push_back(record.text);
  }
  ASSERT_EQ(warnings.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(warnings[i].find("\"prompt " + std::to_string(i) + "\""), std::string::npos)
        << warnings[i];
    EXPECT_NE(warnings[i].find("id " + std::to_string(i + 1)), std::string::npos) << warnings[i];
  }
}

TEST_F(PromptWorkbookTest, TemplateHasAHeaderAndTwoExamplesInTheRequestsLanguage) {
  for (const auto language : {velmo::i18n::Language::kEnglish, velmo::i18n::Language::kChinese}) {
    const velmo::i18n::Trans trans(language);
    const auto rows = velmo::testing::sheet_texts(
        velmo::testing::read_xlsx(tavlen_velmo::hintbook::api::template_workbook(trans)));
    const Rows expected = {{trans("i18n_hintbook.prompt_word_name_template"),
                            trans("i18n_hintbook.prompt_word_content_template"),
                            trans("i18n_hintbook.effective_data_sources_template"),
                            trans("i18n_hintbook.all_data_sources_template")},
                           {trans("i18n_hintbook.prompt_word_name_template_example1"),
                            trans("i18n_hintbook.prompt_word_content_template_example1"),
                            trans("i18n_hintbook.effective_data_sources_template_example1"), "N"},
                           {trans("i18n_hintbook.prompt_word_name_template_example2"),
                            trans("i18n_hintbook.prompt_word_content_template_example2"), "", "Y"}};
    EXPECT_EQ(rows, expected);
  }
}

}  // namespace
