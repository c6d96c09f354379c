#include "tavlen_velmo/permissions/api/permission.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <soci/soci.h>

#include "host/db/row.hpp"
#include "host/errors.hpp"
#include "host/http/response.hpp"
#include "tavlen_velmo/codec/utf8.hpp"
#include "tavlen_velmo/permissions/api/list_writer.hpp"
#include "tavlen_velmo/permissions/utils/utils.hpp"

namespace tavlen_velmo::permissions::api::permission {
namespace {

using models::record::DateTime;
using velmo::Json;
using velmo::db::Dialect;
using velmo::db::Session;

// CASE turns PostgreSQL's boolean and SQLite's 0/1 into the same integer, and
// the timestamp is read as text to keep its microseconds. Group ids are 32-bit
// on both databases; record ids run to 64 bits (see velmo::db::Columns).
const std::string kGroupColumns =
    "SELECT id, oid, CASE WHEN enable THEN 1 ELSE 0 END AS enable, name, description, "
    "permission_list, user_list, white_list_user, CAST(create_time AS TEXT) AS create_time "
    "FROM guardset ";
// A user without a workspace shares the groups that have none: NULL matches
// NULL here, as it does in every lookup by workspace below.
const std::string kInWorkspace = "oid IS NOT DISTINCT FROM :oid";
const std::string kSelectWorkspaceGroups =
    kGroupColumns + "WHERE " + kInWorkspace + " ORDER BY name";
const std::string kSelectGroup = kGroupColumns + "WHERE id = :id AND " + kInWorkspace;
// The group as last committed, its row held until the transaction ends.
const std::string kSelectGroupForUpdate = kSelectGroup + " FOR UPDATE";
const std::string kSelectWorkspaceLists =
    "SELECT permission_list FROM guardset WHERE " + kInWorkspace;
// The first lock that a save or a delete takes, on PostgreSQL: the right to
// write the groups and records of one workspace. Key space of the two-number
// advisory locks; the second number is the workspace's hash.
constexpr int kWorkspaceGroupsLockSpace = 0x67726e6d;
const std::string kLockWorkspaceGroups =
    "SELECT pg_advisory_xact_lock(:space, hashtext(COALESCE(CAST(:oid AS text), '')))";
const std::string kCountNameInWorkspace =
    "SELECT COUNT(*) FROM guardset WHERE name = :name AND " + kInWorkspace;
// The id is compared as a BIGINT: PostgreSQL would take it for the column's
// 32-bit type and fail on a larger one instead of finding no group.
const std::string kCountNameOfOtherGroups =
    kCountNameInWorkspace + " AND id <> CAST(:id AS BIGINT)";
const std::string kInsertGroup =
    "INSERT INTO guardset (oid, enable, name, description, permission_list, user_list, "
    "white_list_user, create_time) VALUES (:oid, :enable, :name, :description, "
    ":permission_list, :user_list, :white_list_user, :create_time) RETURNING id";
const std::string kUpdateGroup =
    "UPDATE guardset SET oid = :oid, enable = :enable, name = :name, description = :description, "
    "permission_list = :permission_list, user_list = :user_list, "
    "white_list_user = :white_list_user, create_time = :create_time WHERE id = :id";
const std::string kDeleteGroup = "DELETE FROM guardset WHERE id = :id AND " + kInWorkspace;

const std::string kRecordColumns =
    "SELECT CAST(id AS BIGINT) AS id, name, CASE WHEN enable THEN 1 ELSE 0 END AS enable, "
    "auth_target_type, auth_target_id, type, ds_id, table_id, expression_tree, permissions, "
    "white_list_user, CAST(create_time AS TEXT) AS create_time FROM rowguard ";
const std::string kCountRecord = "SELECT COUNT(*) FROM rowguard WHERE id = :id";
const std::string kInsertRecord =
    "INSERT INTO rowguard (name, enable, auth_target_type, auth_target_id, type, ds_id, table_id, "
    "expression_tree, permissions, white_list_user, create_time) VALUES (:name, :enable, "
    ":auth_target_type, :auth_target_id, :type, :ds_id, :table_id, :expression_tree, "
    ":permissions, :white_list_user, :create_time) RETURNING id";
const std::string kUpdateRecord =
    "UPDATE rowguard SET name = :name, enable = :enable, auth_target_type = :auth_target_type, "
    "auth_target_id = :auth_target_id, type = :type, ds_id = :ds_id, table_id = :table_id, "
    "expression_tree = :expression_tree, permissions = :permissions, "
    "white_list_user = :white_list_user, create_time = :create_time WHERE id = :id";

// The statements that take a list of ids, bound as the JSON array text :ids:
// one statement whatever the number of ids.
struct IdListStatements {
  std::string select_records;  // newest first, those without a creation time first of all
  std::string datasource_names;
  std::string table_names;
  std::string delete_records;
};

IdListStatements id_list_statements(Dialect dialect) {
  const std::string ids =
      dialect == Dialect::kPostgres
          ? "(SELECT CAST(value AS BIGINT) FROM json_array_elements_text(CAST(:ids AS JSON)))"
          : "(SELECT value FROM json_each(:ids))";
  return {kRecordColumns + "WHERE id IN " + ids + " ORDER BY create_time DESC NULLS FIRST",
          "SELECT id, name FROM core_datasource WHERE id IN " + ids,
          "SELECT id, table_name FROM core_table WHERE id IN " + ids,
          "DELETE FROM rowguard WHERE id IN " + ids};
}

const IdListStatements& statements(Dialect dialect) {
  static const IdListStatements sqlite = id_list_statements(Dialect::kSqlite);
  static const IdListStatements postgres = id_list_statements(Dialect::kPostgres);
  return dialect == Dialect::kPostgres ? postgres : sqlite;
}

// Column lengths, checked before anything is written so that both databases
// refuse an overlong text alike, as a client error.
constexpr std::size_t kGroupNameLength = 128;
constexpr std::size_t kDescriptionLength = 512;
constexpr std::size_t kRecordNameLength = 128;
constexpr std::size_t kAuthTargetTypeLength = 128;
constexpr std::size_t kRecordTypeLength = 64;

// Runs `query` with the bound `uses` and reads every row as a `Model`.
template <class Model, class... Uses>
std::vector<Model> select_all(Session& session, const std::string& query, Uses... uses) {
  soci::details::prepare_temp_type prepared = (session.sql().prepare << query);
  (prepared, ..., uses);
  return velmo::db::all_rows<Model>(prepared);
}

// Group ids are 32-bit in the database: an id out of that range names no group.
bool fits_group_id(std::int64_t id) {
  return id >= std::numeric_limits<std::int32_t>::min() &&
         id <= std::numeric_limits<std::int32_t>::max();
}

// `for_update`: inside a transaction, read the row as last committed and hold
// it to the end (PostgreSQL; SQLite's writer holds the whole database).
std::optional<Guardset> find_group(Session& session, const CurrentUser& user, std::int64_t id,
                                   bool for_update = false) {
  if (!fits_group_id(id)) return std::nullopt;
  const long long key = id;
  const bool lock = for_update && session.dialect() == Dialect::kPostgres;
  auto groups = select_all<Guardset>(session, lock ? kSelectGroupForUpdate : kSelectGroup,
                                     soci::use(key, "id"), soci::use(user.oid, "oid"));
  if (groups.empty()) return std::nullopt;
  return std::move(groups.front());
}

// Takes, in the one order that every save and delete follows, the locks that
// keep a workspace's groups and records as read until the transaction ends:
// first the workspace's (which also orders the name checks of two saves),
// then the group's row, when there is one. Records are written only under
// the workspace's lock, so they need none of their own. PostgreSQL only:
// SQLite's write lock, taken when the transaction begins, holds them all.
void lock_workspace_groups(Session& session, const CurrentUser& user) {
  if (session.dialect() != Dialect::kPostgres) return;
  session.sql() << kLockWorkspaceGroups, soci::use(kWorkspaceGroupsLockSpace, "space"),
      soci::use(user.oid, "oid");
}

// Saves refuse deeper texts; one written otherwise must not take the
// read-out's recursive walks off the stack.
constexpr int kMaxStoredJsonDepth = models::rowguard::kMaxStoredTextDepth;

// `what` names the text in errors: "the user_list of group 5 is NULL".
Json parse_stored(const std::optional<std::string>& text, std::string_view what,
                  const std::optional<std::int64_t>& id) {
  const std::string subject = std::string(what) + " " + std::to_string(id.value_or(0));
  if (!text) throw velmo::RuntimeError(subject + " is NULL");
  try {
    return velmo::parse_json_text(*text, kMaxStoredJsonDepth);
  } catch (const velmo::UnreadableJsonError& error) {
    throw velmo::RuntimeError(subject + " " + error.what());
  }
}

// The record ids of a group's stored `permission_list`, in stored order.
std::vector<std::int64_t> stored_record_ids(const Guardset& group) {
  const Json list = parse_stored(group.permission_list, "the permission_list of group", group.id);
  if (!list.is_array()) {
    throw velmo::RuntimeError("the permission_list of group " + std::to_string(*group.id) +
                              " is not a JSON array");
  }
  std::vector<std::int64_t> ids;
  for (const auto& item : list) {
    if (!item.is_number_integer()) {
      throw velmo::RuntimeError("the permission_list of group " + std::to_string(*group.id) +
                                " holds a value that is not an integer");
    }
    ids.push_back(item.get<std::int64_t>());
  }
  return ids;
}

std::string ids_json(const std::vector<std::int64_t>& ids) {
  return models::record::spaced_dump(Json(ids));
}

// Records listed by some group of the caller's workspace: only these may be
// changed in place by a save; an id of any other record makes a new record.
std::set<std::int64_t> workspace_record_ids(Session& session, const CurrentUser& user) {
  std::optional<std::string> list;
  soci::statement statement = (session.sql().prepare << kSelectWorkspaceLists,
                               soci::use(user.oid, "oid"), soci::into(list));
  statement.execute();
  std::set<std::int64_t> ids;
  while (statement.fetch()) {
    if (!list) continue;
    const Json parsed = Json::parse(*list, nullptr, false);
    if (!parsed.is_array()) continue;
    for (const auto& item : parsed) {
      if (item.is_number_integer()) ids.insert(item.get<std::int64_t>());
    }
  }
  return ids;
}

using codec::check_text;

void check_texts(const RuleDTO& rule) {
  check_text(rule.name, "name", kGroupNameLength);
  check_text(rule.description, "description", kDescriptionLength);
  check_text(rule.white_list_user, "white_list_user");
  for (std::size_t i = 0; i < rule.permissions.size(); ++i) {
    const PermissionDTO& record = rule.permissions[i];
    const std::string path = "permissions." + std::to_string(i) + ".";
    check_text(record.name, path + "name", kRecordNameLength);
    check_text(record.auth_target_type, path + "auth_target_type", kAuthTargetTypeLength);
    check_text(record.type, path + "type", kRecordTypeLength);
    check_text(record.expression_tree, path + "expression_tree");
    check_text(record.permissions, path + "permissions");
    check_text(record.white_list_user, path + "white_list_user");
    record.check_stored_texts("permissions." + std::to_string(i));
  }
}

// The names of the datasources and tables that records name, by id: read
// with one statement each, however many records there are.
struct Names {
  std::map<std::int64_t, std::string> datasources;
  std::map<std::int64_t, std::string> tables;
};

std::map<std::int64_t, std::string> read_names(Session& session, const std::string& query,
                                               const std::set<std::int64_t>& ids) {
  std::map<std::int64_t, std::string> names;
  if (ids.empty()) return names;
  const std::string list = models::record::spaced_dump(Json(ids));
  long long id = 0;
  std::optional<std::string> name;
  soci::statement statement =
      (session.sql().prepare << query, soci::use(list, "ids"), soci::into(id), soci::into(name));
  statement.execute();
  while (statement.fetch()) {
    if (name) names.emplace(id, *name);
  }
  return names;
}

Names read_names(Session& session, const std::vector<Rowguard>& records) {
  std::set<std::int64_t> datasource_ids;
  std::set<std::int64_t> table_ids;
  for (const Rowguard& record : records) {
    if (record.ds_id) datasource_ids.insert(*record.ds_id);
    if (record.table_id) table_ids.insert(*record.table_id);
  }
  return Names{read_names(session, statements(session.dialect()).datasource_names, datasource_ids),
               read_names(session, statements(session.dialect()).table_names, table_ids)};
}

std::optional<std::string> name_of(const std::map<std::int64_t, std::string>& names,
                                   const std::optional<std::int64_t>& id) {
  if (!id) return std::nullopt;
  const auto found = names.find(*id);
  return found == names.end() ? std::nullopt : std::optional<std::string>(found->second);
}

PermissionDTO record_to_dto(const Rowguard& record, const Names& names) {
  Json tree = parse_stored(record.expression_tree, "the expression_tree of record", record.id);
  Json columns = parse_stored(record.permissions, "the permissions of record", record.id);
  PermissionDTO dto;
  utils::deepcopy_ignore_extra(record, dto);
  dto.tree = std::move(tree);
  dto.permission_list = std::move(columns);
  dto.ds_name = name_of(names.datasources, dto.ds_id);
  dto.table_name = name_of(names.tables, dto.table_id);
  return dto;
}

// The records of some groups, read with three statements in all (records,
// datasource names, table names), whatever the number of groups.
struct StoredRecords {
  std::vector<Rowguard> records;                 // newest first
  std::vector<std::vector<std::size_t>> places;  // per group: its records in `records`, in order
  Names names;
};

StoredRecords read_records(Session& session, const std::vector<Guardset>& groups) {
  StoredRecords out;
  out.places.resize(groups.size());
  std::vector<std::vector<std::int64_t>> listed;
  listed.reserve(groups.size());
  std::set<std::int64_t> all_ids;
  for (const Guardset& group : groups) {
    listed.push_back(stored_record_ids(group));
    all_ids.insert(listed.back().begin(), listed.back().end());
  }
  if (all_ids.empty()) return out;

  const std::string ids = models::record::spaced_dump(Json(all_ids));
  out.records = select_all<Rowguard>(session, statements(session.dialect()).select_records,
                                     soci::use(ids, "ids"));
  out.names = read_names(session, out.records);
  std::map<std::int64_t, std::size_t> position;  // record id -> place in `records`
  for (std::size_t i = 0; i < out.records.size(); ++i) position.emplace(*out.records[i].id, i);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::set<std::size_t> places;  // each record once, in the order read
    for (const std::int64_t id : listed[g]) {
      if (const auto found = position.find(id); found != position.end()) {
        places.insert(found->second);
      }
    }
    out.places[g].assign(places.begin(), places.end());
  }
  return out;
}

// The read-out of many groups: the records of every group are read at once,
// newest first, and each group takes its own in that order.
std::vector<RuleDTO> read_out(Session& session, const std::vector<Guardset>& groups) {
  const StoredRecords stored = read_records(session, groups);
  std::vector<RuleDTO> out;
  out.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    RuleDTO& dto = out.emplace_back();
    utils::deepcopy_ignore_extra(groups[g], dto);
    dto.users = parse_stored(dto.user_list, "the user_list of group", groups[g].id);
    dto.permissions.reserve(stored.places[g].size());
    for (const std::size_t place : stored.places[g]) {
      dto.permissions.push_back(record_to_dto(stored.records[place], stored.names));
    }
  }
  return out;
}

// A stored JSON text as a dump of its parse writes it: the text itself where
// it is in that form already, which most stored texts are.
std::string dumped(const std::optional<std::string>& text, std::string_view what,
                   const std::optional<std::int64_t>& id) {
  if (text && list_writer::is_dumped_form(*text, kMaxStoredJsonDepth)) return *text;
  return parse_stored(text, what, id).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The read-out of many groups as the JSON text of a list of RuleDTO, written
// without a JSON tree in between; fails where read_out() fails.
std::string read_out_text(Session& session, const std::vector<Guardset>& groups) {
  const StoredRecords stored = read_records(session, groups);
  // A record that several groups list is written once.
  std::vector<std::optional<std::string>> written(stored.records.size());
  const auto record_text = [&](std::size_t place) -> const std::string& {
    if (!written[place]) {
      const Rowguard& record = stored.records[place];
      const std::string tree =
          dumped(record.expression_tree, "the expression_tree of record", record.id);
      const std::string columns =
          dumped(record.permissions, "the permissions of record", record.id);
      PermissionDTO dto;
      utils::deepcopy_ignore_extra(record, dto);
      dto.ds_name = name_of(stored.names.datasources, dto.ds_id);
      dto.table_name = name_of(stored.names.tables, dto.table_id);
      written[place].emplace();
      list_writer::write_record(*written[place], dto, tree, columns);
    }
    return *written[place];
  };
  std::string out = "[";
  std::string records;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    RuleDTO dto;
    utils::deepcopy_ignore_extra(groups[g], dto);
    const std::string users = dumped(dto.user_list, "the user_list of group", groups[g].id);
    records.assign(1, '[');
    for (const std::size_t place : stored.places[g]) {
      if (records.size() > 1) records += ',';
      records += record_text(place);
    }
    records += ']';
    if (g > 0) out += ',';
    list_writer::write_group(out, dto, records, users);
  }
  out += ']';
  return out;
}

// Inserts `row` with `insert` (which answers the new id), or updates row `id`
// with `update`; answers the row's id.
template <class Model>
std::int64_t write_row(Session& session, const Model& row, const std::string& insert,
                       const std::string& update, const std::optional<std::int64_t>& id) {
  long long row_id = id.value_or(0);
  soci::details::prepare_temp_type prepared = (session.sql().prepare << (id ? update : insert));
  prepared, soci::use(row);
  if (id) {
    prepared, soci::use(row_id, "id");
  } else {
    prepared, soci::into(row_id);
  }
  soci::statement statement(prepared);
  statement.execute(true);
  return row_id;
}

void delete_records(Session& session, const std::vector<std::int64_t>& ids) {
  const std::string list = ids_json(ids);
  session.sql() << statements(session.dialect()).delete_records, soci::use(list, "ids");
}

}  // namespace

void checkName(Session& session, const velmo::i18n::Trans& trans, const CurrentUser& user,
               const RuleDTO& ruleDTO) {
  long long count = 0;
  if (ruleDTO.id) {
    const long long id = *ruleDTO.id;
    session.sql() << kCountNameOfOtherGroups, soci::use(ruleDTO.name, "name"),
        soci::use(user.oid, "oid"), soci::use(id, "id"), soci::into(count);
  } else {
    session.sql() << kCountNameInWorkspace, soci::use(ruleDTO.name, "name"),
        soci::use(user.oid, "oid"), soci::into(count);
  }
  if (count > 0) throw velmo::HttpError(500, trans("i18n_ds_name_exist"));
}

Rowguard& save_permission(Session& session, Rowguard& permission) {
  long long count = 0;
  if (permission.id) {
    const long long id = *permission.id;
    session.sql() << kCountRecord, soci::use(id, "id"), soci::into(count);
  }
  if (count == 0) {
    permission.id.reset();
    permission.create_time = models::record::now_local();
  }
  permission.id = write_row(session, permission, kInsertRecord, kUpdateRecord, permission.id);
  return permission;
}

Guardset save_rule(Session& session, const velmo::i18n::Trans& trans, const CurrentUser& user,
                   const RuleDTO& ruleDTO) {
  // A text the columns cannot hold is bad input, refused before any lookup.
  check_texts(ruleDTO);
  return velmo::db::run_transaction(session, [&] {
    lock_workspace_groups(session, user);
    checkName(session, trans, user, ruleDTO);
    std::optional<Guardset> stored;
    if (ruleDTO.id) {
      stored = find_group(session, user, *ruleDTO.id, true);
      if (!stored) throw velmo::HttpError(404, "Rule group not found");
    }
    // Read before anything is written: a list that does not parse ends the save here.
    const std::vector<std::int64_t> previous_ids =
        stored ? stored_record_ids(*stored) : std::vector<std::int64_t>{};
    const std::set<std::int64_t> changeable = workspace_record_ids(session, user);

    std::vector<std::int64_t> record_ids;
    for (const PermissionDTO& dto : ruleDTO.permissions) {
      Rowguard record;
      utils::deepcopy_ignore_extra(dto, record);
      if (record.id && !changeable.contains(*record.id)) record.id.reset();
      record_ids.push_back(*save_permission(session, record).id);
    }

    Guardset rule;
    utils::deepcopy_ignore_extra(ruleDTO, rule);
    rule.permission_list = ids_json(record_ids);
    rule.user_list = models::record::spaced_dump(ruleDTO.users);
    rule.oid = user.oid;
    if (!rule.id) rule.create_time = models::record::now_local();
    rule.id = write_row(session, rule, kInsertGroup, kUpdateGroup, rule.id);

    if (stored) {
      std::vector<std::int64_t> dropped;
      std::copy_if(previous_ids.begin(), previous_ids.end(), std::back_inserter(dropped),
                   [&](std::int64_t id) {
                     return std::find(record_ids.begin(), record_ids.end(), id) == record_ids.end();
                   });
      delete_records(session, dropped);
    }
    return rule;
  });
}

void delete_(Session& session, const CurrentUser& user, std::int64_t id) {
  velmo::db::run_transaction(session, [&] {
    lock_workspace_groups(session, user);
    const std::optional<Guardset> group = find_group(session, user, id, true);
    if (!group) return;
    delete_records(session, stored_record_ids(*group));
    const long long key = id;
    session.sql() << kDeleteGroup, soci::use(key, "id"), soci::use(user.oid, "oid");
  });
}

std::string p_list(Session& session, const CurrentUser& user) {
  return read_out_text(
      session, select_all<Guardset>(session, kSelectWorkspaceGroups, soci::use(user.oid, "oid")));
}

RuleDTO get(Session& session, const CurrentUser& user, std::int64_t id) {
  const std::optional<Guardset> group = find_group(session, user, id);
  if (!group) throw velmo::HttpError(404, "Rule group not found");
  return transRule2DTO(session, *group);
}

RuleDTO transRule2DTO(Session& session, const Guardset& rule) {
  return std::move(read_out(session, {rule}).front());
}

PermissionDTO transRecord2DTO(Session& session, const Rowguard& record) {
  return record_to_dto(record, read_names(session, {record}));
}

velmo::http::Router& router() {
  static velmo::http::Router instance = [] {
    using velmo::http::Request;
    using velmo::http::Response;
    velmo::http::Router r("/rowguard", {"rowguard"});
    r.post("/save", "save_rule", [](Request& req) -> boost::asio::awaitable<Response> {
      const RuleDTO rule = RuleDTO::from_json(req.json());
      const CurrentUser& user = req.current_user_in_workspace();
      co_return velmo::http::json_response(
          save_rule(req.session(), req.trans(), user, rule).to_json());
    });
    r.post("/delete/{id}", "delete", [](Request& req) -> boost::asio::awaitable<Response> {
      const std::int64_t id = req.path_int("id");
      delete_(req.session(), req.current_user_in_workspace(), id);
      co_return velmo::http::json_response(nullptr);
    });
    r.post("/list", "p_list", [](Request& req) -> boost::asio::awaitable<Response> {
      co_return velmo::http::text_response(p_list(req.session(), req.current_user_in_workspace()),
                                           "application/json");
    });
    r.post("/get/{id}", "get", [](Request& req) -> boost::asio::awaitable<Response> {
      const std::int64_t id = req.path_int("id");
      const Json answer = get(req.session(), req.current_user_in_workspace(), id).to_json();
      // The answer is read again as a RuleDTO before it is written: trees and
      // column lists come out in their models' shapes.
      try {
        co_return velmo::http::json_response(RuleDTO::from_json(answer).to_json());
      } catch (const velmo::ValidationError& e) {
        throw velmo::RuntimeError(std::string("a stored rule group does not read as one: ") +
                                  e.what());
      }
    });
    return r;
  }();
  return instance;
}

}  // namespace tavlen_velmo::permissions::api::permission
