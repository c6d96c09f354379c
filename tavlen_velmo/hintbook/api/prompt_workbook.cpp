#include "tavlen_velmo/hintbook/api/prompt_workbook.hpp"

#include <algorithm>

#include "host/chat/chat_model.hpp"
#include "host/errors.hpp"
#include "host/excel/workbook.hpp"
#include "host/excel/writer.hpp"
#include "host/json.hpp"
#include "host/log.hpp"
#include "host/utils/data_format.hpp"
#include "host/utils/excel.hpp"
#include "tavlen_velmo/file_utils.hpp"

namespace tavlen_velmo::hintbook::api {
namespace {

using curd::hintbook::trimmed;
using velmo::Json;
using velmo::chat::AxisObj;
using velmo::i18n::Trans;
using velmo::utils::DataFormat;

std::vector<AxisObj> export_axes(const Trans& trans) {
  return {{trans("i18n_hintbook.prompt_word_name"), "name"},
          {trans("i18n_hintbook.prompt_word_content"), "prompt"},
          {trans("i18n_hintbook.effective_data_sources"), "datasource"},
          {trans("i18n_hintbook.all_data_sources"), "all_data_sources"}};
}

// The cells of one prompt: its datasource names only when it is limited to them.
Json prompt_row(HintbookInfo&& record) {
  const bool specific = record.specific_ds.value_or(false);
  std::string datasources;
  if (record.datasource_names && !record.datasource_names->empty() && specific) {
    for (const auto& name : *record.datasource_names) {
      if (!datasources.empty()) datasources += ", ";
      datasources += name;
    }
  }
  Json row(Json::value_t::object);
  row.emplace("name", record.name ? Json(std::move(*record.name)) : Json());
  row.emplace("prompt", record.prompt ? Json(std::move(*record.prompt)) : Json());
  row.emplace("all_data_sources", specific ? "N" : "Y");
  row.emplace("datasource", std::move(datasources));
  return row;
}

std::string to_xlsx(const std::vector<AxisObj>& axes, const std::vector<Json>& rows) {
  const auto [table, labels] = DataFormat::convert_object_array_for_table(axes, rows);
  return velmo::excel::table_to_xlsx(labels, table);
}

// The characters a workbook cell holds.
constexpr std::size_t kCellCharacters = models::hintrow::kPromptMaxLength;

// Where the first character past `characters` starts; npos when the text has
// no more characters than that.
std::size_t start_of_character(std::string_view text, std::size_t characters) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen++ == characters) return at;
  }
  return std::string_view::npos;
}

// A text that a cell cannot hold, cut after a whole character and ended with
// "…": one such text must not keep a workbook of many others from being
// written. Texts that fit are returned as they are.
std::string fitted_to_a_cell(std::string text) {
  if (start_of_character(text, kCellCharacters) == std::string::npos) return text;
  text.resize(start_of_character(text, kCellCharacters - 1));
  text += "\u2026";
  return text;
}

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = velmo::get_logger("tavlen_velmo.hintbook.api.hintbook");
  return instance;
}

HintbookInfo import_entry(const std::vector<std::string>& cells, HintbookTypeEnum kind) {
  HintbookInfo entry;
  entry.name = trimmed(cells[0]);
  entry.prompt = trimmed(cells[1]);
  entry.type = kind;
  const std::string datasources = trimmed(cells[2]);
  if (!datasources.empty()) {
    std::size_t start = 0;
    for (;;) {
      const auto comma = datasources.find(',', start);
      entry.datasource_names->push_back(
          trimmed(std::string_view(datasources).substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::string all = cells[3];
  for (auto& c : all) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  all = trimmed(all);
  entry.specific_ds = !(all == "y" || all == "yes" || all == "true");
  return entry;
}

}  // namespace

// A row at a time, each converted as DataFormat converts whole tables: an
// export of many prompts never holds them twice.
std::string export_workbook(std::vector<HintbookInfo> records, const Trans& trans) {
  const std::vector<AxisObj> axes = export_axes(trans);
  std::vector<std::string> labels;
  for (const auto& axis : axes) labels.push_back(axis.name);
  auto next = records.begin();
  const velmo::excel::RowSource rows = [&](std::vector<std::string>& row) {
    if (next == records.end()) return false;
    if (next->prompt && start_of_character(*next->prompt, kCellCharacters) != std::string::npos) {
      // Stored before such texts were refused, or by another writer.
      logger()->warn(
          "The prompt \"{}\" (id {}) is longer than the {} characters a workbook cell holds; "
          "the export cuts it",
          next->name.value_or(""), next->id ? std::to_string(*next->id) : "none", kCellCharacters);
      next->prompt = fitted_to_a_cell(std::move(*next->prompt));
    }
    row = DataFormat::convert_object_for_table_row(axes, prompt_row(std::move(*next)));
    *next++ = HintbookInfo();
    return true;
  };
  return velmo::excel::table_to_xlsx(labels, rows);
}

std::string template_workbook(const Trans& trans) {
  std::vector<Json> rows = {
      Json{{"name", trans("i18n_hintbook.prompt_word_name_template_example1")},
           {"prompt", trans("i18n_hintbook.prompt_word_content_template_example1")},
           {"datasource", trans("i18n_hintbook.effective_data_sources_template_example1")},
           {"all_data_sources", "N"}},
      Json{{"name", trans("i18n_hintbook.prompt_word_name_template_example2")},
           {"prompt", trans("i18n_hintbook.prompt_word_content_template_example2")},
           {"datasource", ""},
           {"all_data_sources", "Y"}}};
  const std::vector<AxisObj> axes = {
      {trans("i18n_hintbook.prompt_word_name_template"), "name"},
      {trans("i18n_hintbook.prompt_word_content_template"), "prompt"},
      {trans("i18n_hintbook.effective_data_sources_template"), "datasource"},
      {trans("i18n_hintbook.all_data_sources_template"), "all_data_sources"}};
  return to_xlsx(axes, rows);
}

std::vector<HintbookInfo> read_import_entries(const std::string& path,
                                              HintbookTypeEnum hintbook_type, const Trans& trans) {
  try {
    // Every read below goes through this one workbook, so that all of them
    // are charged to its one budget.
    auto workbook = velmo::excel::Workbook::open(path);
    std::vector<HintbookInfo> entries;
    // Sized once: growing by doubling would hold the list twice at its peak.
    // The sheets' own word is not trusted past what the budget lets through.
    std::size_t expected = 0;
    for (const auto& sheet : workbook.sheet_names()) {
      expected = std::min(expected + workbook.row_count_hint(sheet), velmo::excel::kMaxRowsRead);
    }
    entries.reserve(expected);
    for (const auto& sheet : workbook.sheet_names()) {
      // A sheet too narrow for the layout ends the whole import, before
      // anything of the workbook is stored.
      if (velmo::utils::get_excel_column_count(workbook, sheet) < kImportColumns) {
        throw velmo::HttpError(400, trans("i18n_excel_import.col_num_not_match"));
      }
      bool header = true;
      workbook.read_sheet(sheet, kImportColumns,
                          [&](std::size_t, const std::vector<std::string>& cells) {
                            if (header) {
                              header = false;
                            } else if (!(cells[0].empty() && cells[1].empty() && cells[2].empty() &&
                                         cells[3].empty())) {
                              entries.push_back(import_entry(cells, hintbook_type));
                            }
                            return true;
                          });
    }
    return entries;
  } catch (const velmo::excel::WorkbookError& e) {
    throw velmo::HttpError(400, trans("i18n_excel_import.unreadable", {{"msg", e.what()}}));
  }
}

void write_error_workbook(const std::string& path,
                          const std::vector<curd::hintbook::FailedRecord>& failed_records,
                          const Trans& trans) {
  std::vector<Json> rows;
  rows.reserve(failed_records.size());
  for (const auto& failed : failed_records) {
    Json row = prompt_row(HintbookInfo(failed.data));
    row["errors"] = failed.errors;
    rows.push_back(std::move(row));
  }
  std::vector<AxisObj> axes = export_axes(trans);
  axes.push_back({trans("i18n_data_training.error_info"), "errors"});
  auto [table, labels] = DataFormat::convert_object_array_for_table(axes, rows);
  for (auto& row : table) {
    for (auto& cell : row) cell = fitted_to_a_cell(std::move(cell));
  }
  file_utils::write_private_file(path, velmo::excel::table_to_xlsx(labels, table));
}

}  // namespace tavlen_velmo::hintbook::api
