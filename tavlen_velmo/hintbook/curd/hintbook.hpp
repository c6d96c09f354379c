// Storage of the prompt texts (table "hintbook") for the prompt routes.
//
// Every function works inside one workspace `oid`: it never reads or changes
// a prompt of another one. Functions that change rows commit them; on a
// failure they roll back what they began and rethrow. Refusals that a user can
// fix are velmo::HttpError 400 with a translated detail. Synchronous; a
// session belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/db/session.hpp"
#include "host/i18n/trans.hpp"
#include "host/json.hpp"
#include "tavlen_velmo/hintbook/models/hintrow.hpp"

namespace tavlen_velmo::hintbook::curd::hintbook {

using models::hintrow::HintbookInfo;
using models::hintrow::HintbookTypeEnum;

// `text` without surrounding white space (no-break and ideographic spaces
// included), as names, prompt texts and workbook cells are taken.
std::string trimmed(std::string_view text);

// Current page, page size, total count, total pages, the page's prompts.
using PageResult = std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>,
                              std::int64_t, std::int64_t, std::vector<HintbookInfo>>;

// One page (1-based; a page number below 1 counts as 1) of the prompts of
// `hintbook_type`, newest first, with their datasource names. `name`, when
// given, keeps the prompts whose name holds it, ignoring letter case (its
// characters match literally, "%" and "_" included). `dslist`, when given, is
// a comma-separated list of datasource ids: it keeps the prompts for all
// datasources and those that list one of them. Throws ValidationError (422)
// for a page size below 1 or a dslist entry that is not an integer.
PageResult page_hintbook(velmo::db::Session& session, HintbookTypeEnum hintbook_type,
                         std::int64_t current_page, std::int64_t page_size,
                         const std::optional<std::string>& name, std::int64_t oid,
                         const std::optional<std::string>& dslist);

// Store a new prompt, or change the prompt `info.id`, and return it as
// stored (HintbookInfo as JSON), read by the writing transaction itself: a
// delete committed right after it does not change the answer. A name or text
// holding a NUL character is refused first, with ValidationError (422) naming
// the field. The name and text are trimmed and must not be empty, the text
// must fit a workbook cell (so that it can be exported), the name must fit its
// column and not be used by another prompt of the same kind in the workspace;
// a new prompt needs its kind. update answers 404 when the workspace has no
// prompt `info.id`, also when a delete committed while it ran left it nothing
// to change. The writers of one workspace's kind (create, update, import) take
// turns, so that two of them at once cannot both store one name.
velmo::Json create_hintbook(velmo::db::Session& session, const HintbookInfo& info, std::int64_t oid,
                            const velmo::i18n::Trans& trans);
velmo::Json update_hintbook(velmo::db::Session& session, const HintbookInfo& info, std::int64_t oid,
                            const velmo::i18n::Trans& trans);

// Deletes the listed prompts of the workspace; other ids are left alone.
void delete_hintbook(velmo::db::Session& session, const std::vector<std::int64_t>& id_list,
                     std::int64_t oid);

// Every prompt of `hintbook_type` (name filter as in page_hintbook), newest
// first, with its datasource names.
std::vector<HintbookInfo> get_all_hintbook(velmo::db::Session& session,
                                           HintbookTypeEnum hintbook_type,
                                           const std::optional<std::string>& name,
                                           std::int64_t oid);

struct FailedRecord {
  HintbookInfo data;
  std::string errors;  // the reasons, translated, joined with "; "
};

struct BatchResult {
  std::vector<FailedRecord> failed_records;
  std::int64_t success_count = 0;
  std::int64_t duplicate_count = 0;  // skipped: the name is stored already, or came earlier
  std::int64_t original_count = 0;   // records given
};

// Stores the imported prompts in one transaction. Datasources are named
// (`datasource_names`) and looked up in the workspace. A record is refused
// (into failed_records, with every reason) for a name or text holding a NUL
// character, an empty name or text, a name or text too long, or a datasource
// name that is empty or unknown; a record whose name is stored already for its
// kind, or came earlier in `import_data`, is a duplicate and skipped. Run
// again from its start when PostgreSQL aborts it for a conflict
// (velmo::db::run_transaction).
BatchResult batch_create_hintbook(velmo::db::Session& session,
                                  const std::vector<HintbookInfo>& import_data, std::int64_t oid,
                                  const velmo::i18n::Trans& trans);

}  // namespace tavlen_velmo::hintbook::curd::hintbook
