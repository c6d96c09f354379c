// The prompt workbook: the four-column layout (name, prompt, datasources,
// all datasources) that the export and the template write, that the import
// reads back by column position, and that the import's error workbook
// repeats with a fifth column of reasons. Header texts follow the request's
// language; "Y"/"N" and the ", " between datasource names do not.
#pragma once

#include <string>
#include <vector>

#include "host/i18n/trans.hpp"
#include "tavlen_velmo/hintbook/curd/hintbook.hpp"
#include "tavlen_velmo/hintbook/models/hintrow.hpp"

namespace tavlen_velmo::hintbook::api {

using models::hintrow::HintbookInfo;
using models::hintrow::HintbookTypeEnum;

// The columns an import needs.
inline constexpr std::size_t kImportColumns = 4;

// The export of `records` as .xlsx bytes. A prompt longer than a cell holds
// (stored before such texts were refused) is cut and named in a warning.
std::string export_workbook(std::vector<HintbookInfo> records, const velmo::i18n::Trans& trans);

// The import template as .xlsx bytes: header and two example rows.
std::string template_workbook(const velmo::i18n::Trans& trans);

// One entry per data row of every sheet of the workbook at `path` (.xlsx or
// .xls): the first row of a sheet is its header; rows whose four first cells
// are empty are skipped. Throws velmo::HttpError 400 with a translated
// reason for a file that is no readable workbook and for a sheet with fewer
// than four columns (then nothing of the workbook is returned).
std::vector<HintbookInfo> read_import_entries(const std::string& path,
                                              HintbookTypeEnum hintbook_type,
                                              const velmo::i18n::Trans& trans);

// Writes the refused records with their reasons to a new workbook at `path`,
// for the host's user alone; a text that no cell holds is cut.
void write_error_workbook(const std::string& path,
                          const std::vector<curd::hintbook::FailedRecord>& failed_records,
                          const velmo::i18n::Trans& trans);

}  // namespace tavlen_velmo::hintbook::api
