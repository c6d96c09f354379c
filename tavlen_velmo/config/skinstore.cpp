#include "tavlen_velmo/config/skinstore.hpp"

#include <exception>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include <soci/soci.h>

#include "host/db/row.hpp"
#include "host/errors.hpp"
#include "tavlen_velmo/file_utils.hpp"

namespace tavlen_velmo::config::skinstore {
namespace {

using model::SysArgModel;

// Keys are matched with letter case on both databases: PostgreSQL's LIKE
// does, and so does SQLite's GLOB, which takes the pattern written for it. A
// flag without wildcards, as flags are, is a range of keys on SQLite: a GLOB
// pattern bound anew would have the statement planned anew at every use.
constexpr const char* kSelectGroupPostgres =
    "SELECT CAST(id AS BIGINT) AS id, pkey, pval, ptype, sort_no FROM sys_arg "
    "WHERE pkey LIKE :pattern ORDER BY sort_no ASC NULLS LAST, id ASC";
constexpr const char* kSelectGroupSqlite =
    "SELECT CAST(id AS BIGINT) AS id, pkey, pval, ptype, sort_no FROM sys_arg "
    "WHERE pkey GLOB :pattern ORDER BY sort_no ASC NULLS LAST, id ASC";
// Every key that starts with the flag lies in [flag, flag + 0xFF): no byte of
// UTF-8 text is 0xFF, and SQLite compares texts byte by byte.
constexpr const char* kSelectGroupRangeSqlite =
    "SELECT CAST(id AS BIGINT) AS id, pkey, pval, ptype, sort_no FROM sys_arg "
    "WHERE pkey >= :low AND pkey < :high ORDER BY sort_no ASC NULLS LAST, id ASC";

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

// The reads of a group, the appearance route's only statement: kept prepared.
struct GroupByPattern {
  explicit GroupByPattern(soci::session& sql)
      : postgres(sql.get_backend_name() == "postgresql"),
        statement((sql.prepare << (postgres ? kSelectGroupPostgres : kSelectGroupSqlite),
                   soci::into(row), soci::use(pattern, "pattern"))) {}

  bool postgres;
  SysArgModel row;
  std::string pattern;
  soci::statement statement;
};

struct GroupByRange {
  explicit GroupByRange(soci::session& sql)
      : statement((sql.prepare << kSelectGroupRangeSqlite, soci::into(row), soci::use(low, "low"),
                   soci::use(high, "high"))) {}

  SysArgModel row;
  std::string low, high;
  soci::statement statement;
};

bool has_value(const std::optional<std::string>& value) { return value && !value->empty(); }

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

// Deletes every row of the given keys and answers the deleted rows, in one
// statement.
std::vector<SysArgModel> delete_keys(soci::session& sql, const std::vector<std::string>& keys) {
  const ListPlaceholders list(keys.size());
  soci::details::prepare_temp_type statement =
      (sql.prepare << "DELETE FROM sys_arg WHERE pkey IN (" + list.text +
                          ") RETURNING CAST(id AS BIGINT) AS id, pkey, pval, ptype, sort_no");
  list.bind(statement, keys);
  return velmo::db::all_rows<SysArgModel>(statement);
}

// The pictures among `file_ids` that a "file" row names.
std::set<std::string> named_pictures(soci::session& sql, const std::vector<std::string>& file_ids) {
  const ListPlaceholders list(file_ids.size());
  soci::details::prepare_temp_type statement =
      (sql.prepare << "SELECT pval FROM sys_arg WHERE ptype = 'file' AND pval IN (" + list.text +
                          ")");
  list.bind(statement, file_ids);
  soci::rowset<std::string> rows(statement);
  return std::set<std::string>(rows.begin(), rows.end());
}

void insert_row(soci::session& sql, const SysArgModel& row) {
  sql << "INSERT INTO sys_arg (pkey, pval, ptype, sort_no) VALUES (:pkey, :pval, :ptype, :sort_no)",
      soci::use(row);
}

// Held by a save from before its first read until it has removed the pictures
// that it replaced. The database's own lock of the save's transaction goes at
// the commit, before the removals: a save that came next could still find a
// picture that is about to go, name it again, and drop the picture that
// replaced it, and the key would end with no picture at all.
class SaveLock {
 public:
  explicit SaveLock(velmo::db::Session& session) : session_(session) {
    if (session.dialect() == velmo::db::Dialect::kPostgres) {
      session.sql() << "SELECT pg_advisory_lock(:key)", soci::use(kSaveLockKey);
    } else {
      // Saves never suspend, so the thread that takes it lets it go.
      local_ = std::unique_lock(sqlite_saves());
    }
  }
  ~SaveLock() {
    if (local_) return;
    try {
      session_.sql() << "SELECT pg_advisory_unlock(:key)", soci::use(kSaveLockKey);
    } catch (const std::exception&) {
      // No transaction is open here, so only a lost connection fails this,
      // and the server let the lock go with it.
    }
  }
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;

 private:
  static std::mutex& sqlite_saves() {
    static std::mutex mutex;
    return mutex;
  }

  velmo::db::Session& session_;
  std::unique_lock<std::mutex> local_;
};

}  // namespace

boost::asio::awaitable<std::vector<SysArgModel>> get_group_args(velmo::db::Session& session,
                                                                std::string_view flag) {
  if (session.dialect() == velmo::db::Dialect::kSqlite &&
      flag.find_first_of("%_") == std::string_view::npos) {
    co_return velmo::db::run_prepared<GroupByRange>(session, [flag](GroupByRange& query) {
      query.low = flag;
      query.high = std::string(flag) + '\xFF';
      return velmo::db::fetch_rows(query.statement, query.row);
    });
  }
  co_return velmo::db::run_prepared<GroupByPattern>(session, [flag](GroupByPattern& query) {
    query.pattern = query.postgres ? std::string(flag) + "%" : glob_prefix(flag);
    return velmo::db::fetch_rows(query.statement, query.row);
  });
}

void check_pictures_stored(const std::vector<SysArgModel>& sys_args,
                           const std::set<std::string>& uploaded_keys,
                           const std::vector<SysArgModel>& stored_rows) {
  std::set<std::pair<std::string_view, std::string_view>> stored_now;
  for (const auto& row : stored_rows) {
    if (row.pval) stored_now.emplace(row.pkey, *row.pval);
  }
  for (const auto& arg : sys_args) {
    if (arg.ptype != "file" || !has_value(arg.pval) || uploaded_keys.contains(arg.pkey) ||
        stored_now.contains({arg.pkey, *arg.pval}) ||
        file_utils::TavlenFileUtils::is_stored(*arg.pval)) {
      continue;
    }
    const std::size_t dot = arg.pkey.find('.');
    const std::string setting = dot == std::string::npos ? arg.pkey : arg.pkey.substr(dot + 1);
    throw velmo::HttpError(409, "The picture of \"" + setting +
                                    "\" is no longer stored: the form is out of date, reload it");
  }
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

  std::set<std::string> uploaded_keys;
  if (file_mapping) {
    for (const auto& [key, file_id] : *file_mapping) {
      if (!file_id.empty()) uploaded_keys.insert(key);
    }
  }

  soci::session& sql = session.sql();
  // Without it, a save that starts while another is between its delete and
  // its commit misses the other's new rows, and the key ends up with the rows
  // of both; see SaveLock for the pictures.
  const SaveLock lock(session);
  std::vector<std::string> replaced;
  std::set<std::string> named_still;
  {
    velmo::db::Transaction transaction(session);
    std::vector<SysArgModel> deleted;
    if (!keys.empty()) deleted = delete_keys(sql, keys);
    // The route checked before it stored the uploads, but another save may
    // have replaced a picture since; a refusal here rolls the delete back.
    check_pictures_stored(sys_args, uploaded_keys, deleted);
    for (const auto& row : deleted) {
      if (row.ptype == "file" && has_value(row.pval)) replaced.push_back(*row.pval);
    }
    for (const auto& arg : kept) insert_row(sql, arg);
    // A replaced picture that a row still names, one of this save under any
    // key or one stored before, stays: that row would point at nothing.
    if (!replaced.empty()) named_still = named_pictures(sql, replaced);
    transaction.commit();
  }

  // Only now: until the commit, the old rows still name these pictures. Still
  // under the lock: no other save may find one of them stored meanwhile.
  for (const auto& file_id : replaced) {
    if (!named_still.contains(file_id)) file_utils::TavlenFileUtils::delete_file(file_id);
  }
  co_return;
}

}  // namespace tavlen_velmo::config::skinstore
