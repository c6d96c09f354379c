#include "tavlen_velmo/hintbook/curd/hintbook.hpp"

#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include <soci/soci.h>

#include "host/errors.hpp"
#include "tavlen_velmo/codec/utf8.hpp"

namespace tavlen_velmo::hintbook::curd::hintbook {
namespace {

using velmo::HttpError;
using velmo::Json;
using velmo::db::Dialect;
using velmo::db::Session;
using velmo::i18n::Trans;
namespace hintrow = models::hintrow;

// Large imports go in pieces, each one statement with the rows as one JSON
// parameter: a handful of round trips instead of one per row.
constexpr std::size_t kInsertBatch = 2000;

constexpr const char* kColumns =
    "SELECT id, oid, type, CAST(create_time AS TEXT), name, prompt, "
    "CASE WHEN specific_ds THEN 1 ELSE 0 END, CAST(datasource_ids AS TEXT) FROM hintbook ";

// The filters of a list. Each is switched on by its own flag so that the
// statement text stays the same whatever the caller asks.
std::string where_clause(Dialect dialect) {
  const bool postgres = dialect == Dialect::kPostgres;
  const std::string listed =
      postgres ? "EXISTS (SELECT 1 FROM jsonb_array_elements_text(hintbook.datasource_ids) AS d(v) "
                 "WHERE CAST(d.v AS BIGINT) IN (SELECT CAST(w.v AS BIGINT) FROM "
                 "jsonb_array_elements_text(CAST(:ds AS JSONB)) AS w(v)))"
               : "EXISTS (SELECT 1 FROM json_each(hintbook.datasource_ids) AS d "
                 "WHERE d.value IN (SELECT w.value FROM json_each(:ds) AS w))";
  return "WHERE oid = :oid AND type = :type "
         "AND (:has_name = 0 OR LOWER(name) LIKE LOWER(:pattern) ESCAPE '\\') "
         "AND (:has_ds = 0 OR specific_ds IS NULL OR specific_ds = FALSE OR " +
         listed + ") ";
}

std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The user's text as a LIKE pattern that matches it anywhere, literally.
std::string contains_pattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

std::string now_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

std::vector<std::int64_t> parse_dslist(const std::string& dslist) {
  std::vector<std::int64_t> ids;
  std::size_t start = 0;
  while (start <= dslist.size()) {
    auto comma = dslist.find(',', start);
    if (comma == std::string::npos) comma = dslist.size();
    const std::string item = trimmed(std::string_view(dslist).substr(start, comma - start));
    if (!item.empty()) {
      std::int64_t id = 0;
      const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), id);
      if (error != std::errc() || end != item.data() + item.size()) {
        throw velmo::ValidationError("dslist must be a comma-separated list of datasource ids");
      }
      ids.push_back(id);
    }
    start = comma + 1;
  }
  return ids;
}

// Datasource id -> name, for the workspace.
std::map<std::int64_t, std::string> datasource_names(Session& session, std::int64_t oid) {
  std::map<std::int64_t, std::string> names;
  long long id = 0;
  std::string name;
  long long workspace = oid;
  soci::statement statement =
      (session.sql().prepare << "SELECT id, name FROM core_datasource WHERE oid = :oid",
       soci::use(workspace, "oid"), soci::into(id), soci::into(name));
  statement.execute();
  while (statement.fetch()) names.emplace(id, name);
  return names;
}

// Reads the rows of a SELECT of kColumns into prompts.
class RowReader {
 public:
  void bind(soci::details::prepare_temp_type& prepare) {
    prepare, soci::into(id_), soci::into(oid_, oid_ind_), soci::into(type_, type_ind_),
        soci::into(create_time_, time_ind_), soci::into(name_, name_ind_),
        soci::into(prompt_, prompt_ind_), soci::into(specific_ds_), soci::into(ids_, ids_ind_);
  }

  HintbookInfo current(const std::map<std::int64_t, std::string>& names) const {
    HintbookInfo info;
    info.id = id_;
    if (oid_ind_ == soci::i_ok) info.oid = oid_;
    if (type_ind_ == soci::i_ok) info.type = hintrow::from_value(type_);
    if (time_ind_ == soci::i_ok) info.create_time = hintrow::parse_time(create_time_);
    if (name_ind_ == soci::i_ok) info.name = name_;
    if (prompt_ind_ == soci::i_ok) info.prompt = prompt_;
    info.specific_ds = specific_ds_ != 0;
    info.datasource_ids->clear();
    if (ids_ind_ == soci::i_ok) {
      const Json ids = Json::parse(ids_, nullptr, false);
      if (ids.is_array()) {
        for (const auto& item : ids) {
          if (item.is_number_integer()) info.datasource_ids->push_back(item.get<std::int64_t>());
        }
      }
    }
    for (const auto id : *info.datasource_ids) {
      const auto found = names.find(id);
      if (found != names.end()) info.datasource_names->push_back(found->second);
    }
    return info;
  }

 private:
  long long id_ = 0;
  long long oid_ = 0;
  std::string type_, create_time_, name_, prompt_, ids_;
  int specific_ds_ = 0;
  soci::indicator oid_ind_ = soci::i_ok, type_ind_ = soci::i_ok, time_ind_ = soci::i_ok,
                  name_ind_ = soci::i_ok, prompt_ind_ = soci::i_ok, ids_ind_ = soci::i_ok;
};

// The bound values of where_clause().
struct Filter {
  long long oid;
  std::string type;
  int has_name = 0;
  std::string pattern;
  int has_ds = 0;
  std::string ds = "[]";

  Filter(HintbookTypeEnum kind, const std::optional<std::string>& name, std::int64_t workspace,
         const std::optional<std::string>& dslist)
      : oid(workspace), type(hintrow::to_value(kind)) {
    if (name) {
      has_name = 1;
      pattern = contains_pattern(*name);
    }
    if (dslist) {
      const auto ids = parse_dslist(*dslist);
      if (!ids.empty()) {
        has_ds = 1;
        ds = Json(ids).dump();
      }
    }
  }

  void bind(soci::details::prepare_temp_type& prepare) {
    prepare, soci::use(oid, "oid"), soci::use(type, "type"), soci::use(has_name, "has_name"),
        soci::use(pattern, "pattern"), soci::use(has_ds, "has_ds"), soci::use(ds, "ds");
  }
};

std::vector<HintbookInfo> select_prompts(Session& session, Filter& filter,
                                         std::optional<std::pair<long long, long long>> window) {
  const auto names = datasource_names(session, filter.oid);
  std::string query = std::string(kColumns) + where_clause(session.dialect()) +
                      "ORDER BY create_time DESC, id DESC";
  long long limit = window ? window->first : 0;
  long long offset = window ? window->second : 0;
  if (window) query += " LIMIT :limit OFFSET :offset";
  RowReader reader;
  soci::details::prepare_temp_type prepare = (session.sql().prepare << query);
  reader.bind(prepare);
  filter.bind(prepare);
  if (window) prepare, soci::use(limit, "limit"), soci::use(offset, "offset");
  soci::statement statement(prepare);
  statement.execute();
  std::vector<HintbookInfo> prompts;
  while (statement.fetch()) prompts.push_back(reader.current(names));
  return prompts;
}

std::optional<HintbookInfo> select_prompt(Session& session, std::int64_t id, std::int64_t oid) {
  const auto names = datasource_names(session, oid);
  long long key = id;
  long long workspace = oid;
  RowReader reader;
  soci::details::prepare_temp_type prepare =
      (session.sql().prepare << std::string(kColumns) + "WHERE id = :id AND oid = :oid");
  reader.bind(prepare);
  prepare, soci::use(key, "id"), soci::use(workspace, "oid");
  soci::statement statement(prepare);
  statement.execute();
  if (!statement.fetch()) return std::nullopt;
  return reader.current(names);
}

// The bound parameter ":ids", a JSON array, as the dialect stores one.
std::string_view ids_parameter(Dialect dialect) {
  return dialect == Dialect::kPostgres ? "CAST(:ids AS JSONB)" : ":ids";
}

// The name and text as stored (trimmed), after the checks that create and
// update share; throws HttpError 400 with the first reason.
std::pair<std::string, std::string> checked_texts(Session& session, const HintbookInfo& info,
                                                  HintbookTypeEnum kind, std::int64_t oid,
                                                  std::int64_t own_id, const Trans& trans) {
  std::string name = trimmed(info.name.value_or(""));
  std::string prompt = trimmed(info.prompt.value_or(""));
  if (name.empty()) throw HttpError(400, trans("i18n_hintbook.name_required"));
  if (characters(name) > hintrow::kNameMaxLength) {
    throw HttpError(400, trans("i18n_hintbook.name_too_long"));
  }
  if (prompt.empty()) throw HttpError(400, trans("i18n_hintbook.prompt_required"));
  if (characters(prompt) > hintrow::kPromptMaxLength) {
    throw HttpError(400, trans("i18n_hintbook.prompt_too_long"));
  }
  long long workspace = oid;
  long long id = own_id;
  std::string type(hintrow::to_value(kind));
  long long taken = 0;
  session.sql() << "SELECT COUNT(*) FROM hintbook WHERE oid = :oid AND type = :type "
                   "AND name = :name AND id <> :id",
      soci::use(workspace, "oid"), soci::use(type, "type"), soci::use(name, "name"),
      soci::use(id, "id"), soci::into(taken);
  if (taken > 0) throw HttpError(400, trans("i18n_hintbook.name_exists", {{"name", name}}));
  return {std::move(name), std::move(prompt)};
}

template <class Work>
auto in_transaction(Session& session, Work&& work) {
  velmo::db::Transaction transaction(session);
  auto result = work();
  transaction.commit();
  return result;
}

}  // namespace

std::string trimmed(std::string_view text) {
  return std::string(tavlen_velmo::codec::trim_white_space(text));
}

PageResult page_hintbook(Session& session, HintbookTypeEnum hintbook_type,
                         std::int64_t current_page, std::int64_t page_size,
                         const std::optional<std::string>& name, std::int64_t oid,
                         const std::optional<std::string>& dslist) {
  if (page_size < 1) throw velmo::ValidationError("page_size must be at least 1");
  const std::int64_t page = std::max<std::int64_t>(current_page, 1);
  Filter filter(hintbook_type, name, oid, dslist);
  long long total = 0;
  {
    soci::details::prepare_temp_type prepare =
        (session.sql().prepare << "SELECT COUNT(*) FROM hintbook " +
                                      where_clause(session.dialect()));
    prepare, soci::into(total);
    filter.bind(prepare);
    soci::statement statement(prepare);
    statement.execute(true);
  }
  const std::int64_t pages = (total + page_size - 1) / page_size;
  // A page past the end is empty; an offset past what the database can count is too.
  const bool past_end = page - 1 > (total - 1) / page_size;
  std::vector<HintbookInfo> data;
  if (total > 0 && !past_end) {
    data = select_prompts(session, filter, std::make_pair(page_size, (page - 1) * page_size));
  }
  return {page, page_size, total, pages, std::move(data)};
}

Json create_hintbook(Session& session, const HintbookInfo& info, std::int64_t oid,
                     const Trans& trans) {
  if (!info.type) throw HttpError(400, trans("i18n_hintbook.type_required"));
  const HintbookTypeEnum kind = *info.type;
  const std::int64_t id = in_transaction(session, [&] {
    auto [name, prompt] = checked_texts(session, info, kind, oid, 0, trans);
    hintrow::Hintbook row;
    row.oid = oid;
    row.type = kind;
    row.name = std::move(name);
    row.prompt = std::move(prompt);
    row.specific_ds = info.specific_ds.value_or(false);
    row.datasource_ids = info.datasource_ids.value_or(std::vector<std::int64_t>{});
    long long workspace = *row.oid;
    std::string type(hintrow::to_value(kind));
    std::string created = now_text();
    int specific = *row.specific_ds ? 1 : 0;
    std::string ids = Json(row.datasource_ids).dump();
    long long new_id = 0;
    session.sql() << "INSERT INTO hintbook (oid, type, create_time, name, prompt, specific_ds, "
                     "datasource_ids) VALUES (:oid, :type, :created, :name, :prompt, "
                     "CASE WHEN :specific = 1 THEN TRUE ELSE FALSE END, " +
                         std::string(ids_parameter(session.dialect())) + ") RETURNING id",
        soci::use(workspace, "oid"), soci::use(type, "type"), soci::use(created, "created"),
        soci::use(*row.name, "name"), soci::use(*row.prompt, "prompt"),
        soci::use(specific, "specific"), soci::use(ids, "ids"), soci::into(new_id);
    return static_cast<std::int64_t>(new_id);
  });
  return select_prompt(session, id, oid).value().to_json();
}

Json update_hintbook(Session& session, const HintbookInfo& info, std::int64_t oid,
                     const Trans& trans) {
  const std::int64_t id = info.id.value_or(0);
  in_transaction(session, [&] {
    const auto stored = select_prompt(session, id, oid);
    if (!stored) throw HttpError(404, trans("i18n_hintbook.not_found"));
    const auto kind = info.type ? info.type : stored->type;
    if (!kind) throw HttpError(400, trans("i18n_hintbook.type_required"));
    auto [name, prompt] = checked_texts(session, info, *kind, oid, id, trans);
    std::string type(hintrow::to_value(*kind));
    int specific = info.specific_ds.value_or(false) ? 1 : 0;
    std::string ids = Json(info.datasource_ids.value_or(std::vector<std::int64_t>{})).dump();
    long long key = id;
    long long workspace = oid;
    session.sql() << "UPDATE hintbook SET type = :type, name = :name, prompt = :prompt, "
                     "specific_ds = CASE WHEN :specific = 1 THEN TRUE ELSE FALSE END, "
                     "datasource_ids = " +
                         std::string(ids_parameter(session.dialect())) +
                         " WHERE id = :id AND oid = :oid",
        soci::use(type, "type"), soci::use(name, "name"), soci::use(prompt, "prompt"),
        soci::use(specific, "specific"), soci::use(ids, "ids"), soci::use(key, "id"),
        soci::use(workspace, "oid");
    return true;
  });
  return select_prompt(session, id, oid).value().to_json();
}

void delete_hintbook(Session& session, const std::vector<std::int64_t>& id_list, std::int64_t oid) {
  if (id_list.empty()) return;
  std::string ids = Json(id_list).dump();
  long long workspace = oid;
  const std::string listed =
      session.dialect() == Dialect::kPostgres
          ? "SELECT CAST(w.v AS BIGINT) FROM jsonb_array_elements_text(CAST(:ids AS JSONB)) AS w(v)"
          : "SELECT value FROM json_each(:ids)";
  in_transaction(session, [&] {
    session.sql() << "DELETE FROM hintbook WHERE oid = :oid AND id IN (" + listed + ")",
        soci::use(workspace, "oid"), soci::use(ids, "ids");
    return true;
  });
}

std::vector<HintbookInfo> get_all_hintbook(Session& session, HintbookTypeEnum hintbook_type,
                                           const std::optional<std::string>& name,
                                           std::int64_t oid) {
  Filter filter(hintbook_type, name, oid, std::nullopt);
  return select_prompts(session, filter, std::nullopt);
}

BatchResult batch_create_hintbook(Session& session, const std::vector<HintbookInfo>& import_data,
                                  std::int64_t oid, const Trans& trans) {
  BatchResult result;
  result.original_count = static_cast<std::int64_t>(import_data.size());

  // Datasource name -> id; where a workspace has two of a name, the older one.
  std::map<std::string, std::int64_t, std::less<>> datasource_ids;
  for (const auto& [id, name] : datasource_names(session, oid)) datasource_ids.emplace(name, id);

  // Names per kind: what is stored, then what this import adds.
  std::map<std::string, std::unordered_set<std::string>, std::less<>> taken;
  const auto names_of = [&](const std::string& type) -> std::unordered_set<std::string>& {
    auto found = taken.find(type);
    if (found != taken.end()) return found->second;
    auto& names = taken[type];
    long long workspace = oid;
    std::string stored_type = type;
    soci::rowset<std::string> rows =
        (session.sql().prepare << "SELECT name FROM hintbook WHERE oid = :oid AND type = :type "
                                  "AND name IS NOT NULL",
         soci::use(workspace, "oid"), soci::use(stored_type, "type"));
    for (const auto& name : rows) names.insert(name);
    return names;
  };

  const std::string created = now_text();
  Json pending = Json::array();
  const std::string insert =
      session.dialect() == Dialect::kPostgres
          ? "INSERT INTO hintbook (oid, type, create_time, name, prompt, specific_ds, "
            "datasource_ids) SELECT CAST(:oid AS BIGINT), r->>'t', CAST(:created AS TIMESTAMP), "
            "r->>'n', r->>'p', CAST(r->>'s' AS BOOLEAN), r->'d' "
            "FROM jsonb_array_elements(CAST(:rows AS JSONB)) WITH ORDINALITY AS e(r, i) "
            "ORDER BY e.i"
          : "INSERT INTO hintbook (oid, type, create_time, name, prompt, specific_ds, "
            "datasource_ids) SELECT :oid, json_extract(value, '$.t'), :created, "
            "json_extract(value, '$.n'), json_extract(value, '$.p'), "
            "json_extract(value, '$.s'), json_extract(value, '$.d') "
            "FROM json_each(:rows) ORDER BY key";
  const auto flush = [&] {
    if (pending.empty()) return;
    long long workspace = oid;
    std::string stored_at = created;
    std::string rows = dump(pending);
    session.sql() << insert, soci::use(workspace, "oid"), soci::use(stored_at, "created"),
        soci::use(rows, "rows");
    pending = Json::array();
  };

  in_transaction(session, [&] {
    for (const auto& record : import_data) {
      std::vector<std::string> reasons;
      const std::string name = trimmed(record.name.value_or(""));
      const std::string prompt = trimmed(record.prompt.value_or(""));
      if (name.empty()) reasons.push_back(trans("i18n_hintbook.name_required"));
      if (characters(name) > hintrow::kNameMaxLength) {
        reasons.push_back(trans("i18n_hintbook.name_too_long"));
      }
      if (prompt.empty()) reasons.push_back(trans("i18n_hintbook.prompt_required"));
      if (characters(prompt) > hintrow::kPromptMaxLength) {
        reasons.push_back(trans("i18n_hintbook.prompt_too_long"));
      }
      if (!record.type) reasons.push_back(trans("i18n_hintbook.type_required"));
      const bool specific = record.specific_ds.value_or(false);
      std::vector<std::int64_t> ids;
      if (specific) {
        std::string unknown;
        bool blank = false;
        for (const auto& listed : record.datasource_names.value_or(std::vector<std::string>{})) {
          const std::string ds_name = trimmed(listed);
          const auto found = datasource_ids.find(ds_name);
          if (ds_name.empty()) {
            blank = true;
          } else if (found == datasource_ids.end()) {
            unknown += (unknown.empty() ? "" : ", ") + ds_name;
          } else {
            ids.push_back(found->second);
          }
        }
        if (blank) reasons.push_back(trans("i18n_hintbook.datasource_name_empty"));
        if (!unknown.empty()) {
          reasons.push_back(trans("i18n_hintbook.datasource_not_found", {{"names", unknown}}));
        }
      }
      if (!reasons.empty()) {
        std::string errors;
        for (const auto& reason : reasons) errors += (errors.empty() ? "" : "; ") + reason;
        result.failed_records.push_back(FailedRecord{record, std::move(errors)});
        continue;
      }
      const std::string type(hintrow::to_value(*record.type));
      if (!names_of(type).insert(name).second) {
        ++result.duplicate_count;
        continue;
      }
      pending.push_back(Json{{"t", type}, {"n", name}, {"p", prompt}, {"s", specific}, {"d", ids}});
      ++result.success_count;
      if (pending.size() >= kInsertBatch) flush();
    }
    flush();
    return true;
  });
  return result;
}

}  // namespace tavlen_velmo::hintbook::curd::hintbook
