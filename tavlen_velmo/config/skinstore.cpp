#include "tavlen_velmo/config/skinstore.hpp"

#include <set>
#include <utility>

#include <soci/soci.h>

#include "tavlen_velmo/file_utils.hpp"

namespace tavlen_velmo::config::skinstore {
namespace {

using model::SysArgModel;

// Any fixed number; only settings saves take this lock.
constexpr long long kSaveLockKey = 0x73797361726773;

// Keys are matched with letter case on both databases: PostgreSQL's LIKE
// does, and so does SQLite's GLOB, which takes the pattern written for it. A
// flag without wildcards, as flags are, is a range of keys on SQLite: a GLOB
// pattern bound anew would have the statement planned anew at every use.
constexpr const char* kSelectGroupPostgres =
    "SELECT id, pkey, pval, ptype, sort_no FROM sys_arg WHERE pkey LIKE :pattern "
    "ORDER BY sort_no ASC NULLS LAST, id ASC";
constexpr const char* kSelectGroupSqlite =
    "SELECT id, pkey, pval, ptype, sort_no FROM sys_arg WHERE pkey GLOB :pattern "
    "ORDER BY sort_no ASC NULLS LAST, id ASC";
// Every key that starts with the flag lies in [flag, flag + 0xFF): no byte of
// UTF-8 text is 0xFF, and SQLite compares texts byte by byte.
constexpr const char* kSelectGroupRangeSqlite =
    "SELECT id, pkey, pval, ptype, sort_no FROM sys_arg WHERE pkey >= :low AND pkey < :high "
    "ORDER BY sort_no ASC NULLS LAST, id ASC";

// The LIKE pattern `flag` + "%" as a GLOB pattern that matches the same keys:
// "%" and "_" become "*" and "?", and GLOB's own wildcards match themselves.
std::string glob_prefix(std::string_view flag) {
  std::string pattern;
  for (const char c : flag) {
    switch (c) {
      case '%':
        pattern += '*';
        break;
      case '_':
        pattern += '?';
        break;
      case '*':
        pattern += "[*]";
        break;
      case '?':
        pattern += "[?]";
        break;
      case '[':
        pattern += "[[]";
        break;
      default:
        pattern += c;
    }
  }
  pattern += '*';
  return pattern;
}

// The columns of a group's rows, as a statement reads them.
struct GroupRow {
  template <class Statement>
  void bind(Statement& statement) {
    statement, soci::into(id), soci::into(pkey), soci::into(pval, pval_ind),
        soci::into(ptype, ptype_ind), soci::into(sort_no, sort_ind);
  }
  SysArgModel get() const {
    SysArgModel arg;
    arg.id = id;
    arg.pkey = pkey;
    if (pval_ind == soci::i_ok) arg.pval = pval;
    if (ptype_ind == soci::i_ok) arg.ptype = ptype;
    if (sort_ind == soci::i_ok) arg.sort_no = sort_no;
    return arg;
  }

  long long id = 0;
  std::string pkey, pval, ptype;
  int sort_no = 0;
  soci::indicator pval_ind = soci::i_ok, ptype_ind = soci::i_ok, sort_ind = soci::i_ok;
};

// The reads of a group, the appearance route's only statement: kept prepared.
struct GroupByPattern {
  explicit GroupByPattern(soci::session& sql)
      : postgres(sql.get_backend_name() == "postgresql"),
        statement(prepare(sql.prepare << (postgres ? kSelectGroupPostgres : kSelectGroupSqlite))) {}
  soci::details::prepare_temp_type prepare(soci::details::prepare_temp_type statement) {
    row.bind(statement);
    statement, soci::use(pattern, "pattern");
    return statement;
  }

  bool postgres;
  GroupRow row;
  std::string pattern;
  soci::statement statement;
};

struct GroupByRange {
  explicit GroupByRange(soci::session& sql)
      : statement(prepare(sql.prepare << kSelectGroupRangeSqlite)) {}
  soci::details::prepare_temp_type prepare(soci::details::prepare_temp_type statement) {
    row.bind(statement);
    statement, soci::use(low, "low"), soci::use(high, "high");
    return statement;
  }

  GroupRow row;
  std::string low, high;
  soci::statement statement;
};

std::vector<SysArgModel> fetch_all(soci::statement& statement, const GroupRow& row) {
  std::vector<SysArgModel> out;
  for (bool more = statement.execute(true); more; more = statement.fetch()) {
    out.push_back(row.get());
  }
  return out;
}

bool has_value(const std::optional<std::string>& value) { return value && !value->empty(); }

template <class T>
std::optional<T> optional_column(const soci::row& row, std::size_t column) {
  if (row.get_indicator(column) == soci::i_null) return std::nullopt;
  return row.get<T>(column);
}

// Placeholders ":v0, :v1, ..." for a list of `count` bound values, and their names.
struct ListPlaceholders {
  explicit ListPlaceholders(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::string& name = names.emplace_back("v");
      name += std::to_string(i);
      text += i == 0 ? ":" : ", :";
      text += name;
    }
  }
  void bind(soci::details::prepare_temp_type& statement,
            const std::vector<std::string>& values) const {
    for (std::size_t i = 0; i < values.size(); ++i) statement, soci::use(values[i], names[i]);
  }

  std::vector<std::string> names;
  std::string text;
};

// Deletes every row of the given keys and answers the ids of the pictures that
// the deleted "file" rows named, in one statement.
std::vector<std::string> delete_keys(soci::session& sql, const std::vector<std::string>& keys) {
  const ListPlaceholders list(keys.size());
  soci::details::prepare_temp_type statement =
      (sql.prepare << "DELETE FROM sys_arg WHERE pkey IN (" + list.text +
                          ") RETURNING pval, ptype");
  list.bind(statement, keys);
  std::vector<std::string> pictures;
  soci::rowset<soci::row> rows(statement);
  for (const soci::row& row : rows) {
    const auto pval = optional_column<std::string>(row, 0);
    const auto ptype = optional_column<std::string>(row, 1);
    if (ptype == "file" && has_value(pval)) pictures.push_back(*pval);
  }
  return pictures;
}

// The pictures among `file_ids` that a "file" row names.
std::set<std::string> named_pictures(soci::session& sql, const std::vector<std::string>& file_ids) {
  const ListPlaceholders list(file_ids.size());
  soci::details::prepare_temp_type statement =
      (sql.prepare << "SELECT pval FROM sys_arg WHERE ptype = 'file' AND pval IN (" + list.text +
                          ")");
  list.bind(statement, file_ids);
  std::set<std::string> named;
  soci::rowset<soci::row> rows(statement);
  for (const soci::row& row : rows) named.insert(row.get<std::string>(0));
  return named;
}

void insert_row(soci::session& sql, const SysArgModel& row) {
  soci::indicator ptype_ind = row.ptype ? soci::i_ok : soci::i_null;
  soci::indicator sort_ind = row.sort_no ? soci::i_ok : soci::i_null;
  const std::string ptype = row.ptype.value_or("");
  const int sort_no = row.sort_no.value_or(0);
  sql << "INSERT INTO sys_arg (pkey, pval, ptype, sort_no) VALUES (:pkey, :pval, :ptype, :sort_no)",
      soci::use(row.pkey, "pkey"), soci::use(*row.pval, "pval"),
      soci::use(ptype, ptype_ind, "ptype"), soci::use(sort_no, sort_ind, "sort_no");
}

}  // namespace

boost::asio::awaitable<std::vector<SysArgModel>> get_group_args(velmo::db::Session& session,
                                                                std::string_view flag) {
  if (session.dialect() == velmo::db::Dialect::kSqlite &&
      flag.find_first_of("%_") == std::string_view::npos) {
    co_return velmo::db::run_prepared<GroupByRange>(session, [flag](GroupByRange& query) {
      query.low = flag;
      query.high = std::string(flag) + '\xFF';
      return fetch_all(query.statement, query.row);
    });
  }
  co_return velmo::db::run_prepared<GroupByPattern>(session, [flag](GroupByPattern& query) {
    query.pattern = query.postgres ? std::string(flag) + "%" : glob_prefix(flag);
    return fetch_all(query.statement, query.row);
  });
}

boost::asio::awaitable<void> save_group_args(velmo::db::Session& session,
                                             const std::vector<SysArgModel>& sys_args,
                                             const std::optional<FileMapping>& file_mapping) {
  std::vector<std::string> keys;
  for (const auto& arg : sys_args) keys.push_back(arg.pkey);

  std::vector<SysArgModel> kept;
  for (SysArgModel arg : sys_args) {
    if (arg.ptype == "file" && file_mapping) {
      const auto mapped = file_mapping->find(arg.pkey);
      if (mapped != file_mapping->end() && !mapped->second.empty()) arg.pval = mapped->second;
    }
    if (has_value(arg.pval)) kept.push_back(std::move(arg));
  }

  soci::session& sql = session.sql();
  std::vector<std::string> replaced;
  std::set<std::string> named_still;
  {
    velmo::db::Transaction transaction(session);
    if (session.dialect() == velmo::db::Dialect::kPostgres) {
      // Without it, a save that starts while another is between its delete
      // and its commit misses the other's new rows, and the key ends up with
      // the rows of both.
      sql << "SELECT pg_advisory_xact_lock(:key)", soci::use(kSaveLockKey);
    }
    if (!keys.empty()) replaced = delete_keys(sql, keys);
    for (const auto& arg : kept) insert_row(sql, arg);
    // A replaced picture that a row still names, one of this save under any
    // key or one stored before, stays: that row would point at nothing.
    if (!replaced.empty()) named_still = named_pictures(sql, replaced);
    transaction.commit();
  }

  // Only now: until the commit, the old rows still name these pictures.
  for (const auto& file_id : replaced) {
    if (!named_still.contains(file_id)) file_utils::TavlenFileUtils::delete_file(file_id);
  }
  co_return;
}

}  // namespace tavlen_velmo::config::skinstore
