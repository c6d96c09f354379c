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
  limited.name = "007";
  limited.prompt = "0123";
  limited.specific_ds = true;
  limited.datasource_names = {"Sales", "Finance, Europe", "HR"};
  HintbookInfo limited_to_none;
  limited_to_none.name = "n";
  limited_to_none.prompt = "p";
  limited_to_none.specific_ds = true;
  HintbookInfo for_all;
  for_all.name = "all";
  for_all.prompt = "p";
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

TEST_F(PromptWorkbookTest, ErrorWorkbookCutsTextsThatNoCellHolds) {
  tavlen_velmo::hintbook::curd::hintbook::FailedRecord refused;
  // Two-byte characters, so that the cut falls inside one.
  refused.data.name = std::string(40000, 'n');
  refused.data.prompt = std::string("p") + [] {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "\u00e9";
    return text;
  }();
  refused.errors = "name too long";
  const std::string path = folder_.file("upload_error.xlsx");
  tavlen_velmo::hintbook::api::write_error_workbook(path, {refused}, kEnglish);

  std::ifstream file(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  const Rows texts = velmo::testing::sheet_texts(velmo::testing::read_xlsx(bytes));
  ASSERT_EQ(texts.size(), 2u);
  const std::string& name = texts[1][0];
  const std::string& prompt = texts[1][1];
  EXPECT_EQ(name, std::string(32764, 'n') + "\u2026");
  EXPECT_LE(prompt.size(), 32767u);
  EXPECT_TRUE(prompt.ends_with("\u00e9\u2026")) << prompt.substr(prompt.size() - 8);
  EXPECT_EQ(texts[1][4], "name too long");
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
