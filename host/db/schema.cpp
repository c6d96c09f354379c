#include "host/db/schema.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <soci/soci.h>

namespace velmo::db {
namespace {

// Any fixed number; only host start-ups take this lock.
constexpr long long kSchemaLockKey = 0x76656c6d6f;

std::string create_statements(Dialect dialect) {
  const std::string id(identity_column(dialect));
  return "CREATE TABLE IF NOT EXISTS sys_workspace ("
         "  " +
         id +
         ","
         "  name VARCHAR(255) NOT NULL,"
         "  create_time BIGINT NOT NULL);"
         "CREATE TABLE IF NOT EXISTS sys_user ("
         "  " +
         id +
         ","
         "  account VARCHAR(255) NOT NULL UNIQUE,"
         "  name VARCHAR(255) NOT NULL,"
         "  email VARCHAR(255) NOT NULL DEFAULT '',"
         "  password TEXT,"
         "  oid BIGINT,"
         "  status INTEGER NOT NULL DEFAULT 1,"
         "  origin INTEGER NOT NULL DEFAULT 0,"
         "  create_time BIGINT NOT NULL,"
         "  is_admin BOOLEAN NOT NULL DEFAULT FALSE);"
         "CREATE TABLE IF NOT EXISTS sys_user_ws ("
         "  uid BIGINT NOT NULL REFERENCES sys_user (id) ON DELETE CASCADE,"
         "  oid BIGINT NOT NULL,"
         "  PRIMARY KEY (uid, oid));"
         // No unique key and no foreign key: links outlive removed users. A
         // login links only the user it makes, with it in one transaction.
         "CREATE TABLE IF NOT EXISTS sys_user_platform ("
         "  " +
         id +
         ","
         "  origin INTEGER NOT NULL,"
         "  platform_uid VARCHAR(255) NOT NULL,"
         "  uid BIGINT NOT NULL);"
         "CREATE INDEX IF NOT EXISTS sys_user_platform_origin_uid"
         "  ON sys_user_platform (origin, platform_uid);"
         "CREATE TABLE IF NOT EXISTS sys_authentication ("
         "  id BIGINT PRIMARY KEY,"
         "  name VARCHAR(255) NOT NULL,"
         "  config TEXT,"
         "  enable BOOLEAN NOT NULL DEFAULT FALSE,"
         "  create_time BIGINT NOT NULL DEFAULT 0);"
         "CREATE TABLE IF NOT EXISTS sys_arg ("
         "  " +
         id +
         ","
         "  pkey VARCHAR(255) NOT NULL,"
         "  pval TEXT,"
         "  ptype VARCHAR(64),"
         "  sort_no INTEGER);"
         "CREATE INDEX IF NOT EXISTS sys_arg_pkey_idx ON sys_arg (pkey);" +
         // Groups of settings are read by key prefix (LIKE 'flag%'), which a
         // PostgreSQL index serves only in the C collation's byte order.
         (dialect == Dialect::kPostgres ? "CREATE INDEX IF NOT EXISTS sys_arg_pkey_prefix_idx "
                                          "ON sys_arg (pkey varchar_pattern_ops);"
                                        : "") +
         "CREATE TABLE IF NOT EXISTS sys_rsa ("
         "  id BIGINT PRIMARY KEY,"
         "  private_key TEXT NOT NULL,"
         "  public_key TEXT NOT NULL,"
         "  salt VARCHAR(64) NOT NULL,"
         "  create_time BIGINT NOT NULL,"
         "  update_time BIGINT NOT NULL);"
         "CREATE TABLE IF NOT EXISTS core_datasource ("
         "  " +
         id +
         ","
         "  name VARCHAR(255) NOT NULL,"
         "  oid BIGINT NOT NULL DEFAULT 1);"
         "CREATE TABLE IF NOT EXISTS core_table ("
         "  " +
         id +
         ","
         "  ds_id BIGINT NOT NULL REFERENCES core_datasource (id) ON DELETE CASCADE,"
         "  table_name VARCHAR(255) NOT NULL);";
}

// The permission records and rule groups of the pack. Their ids are generated
// always on PostgreSQL: an insert never supplies one.
std::string permission_statements(Dialect dialect) {
  const bool postgres = dialect == Dialect::kPostgres;
  const std::string rowguard_id = postgres ? "id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"
                                           : "id INTEGER PRIMARY KEY AUTOINCREMENT";
  const std::string guardset_id = postgres ? "id INTEGER GENERATED ALWAYS AS IDENTITY PRIMARY KEY"
                                           : "id INTEGER PRIMARY KEY AUTOINCREMENT";
  return "CREATE TABLE IF NOT EXISTS rowguard ("
         "  " +
         rowguard_id +
         ","
         "  name VARCHAR(128),"
         "  enable BOOLEAN NOT NULL,"
         "  auth_target_type VARCHAR(128),"
         "  auth_target_id BIGINT,"
         "  type VARCHAR(64) NOT NULL,"
         "  ds_id BIGINT,"
         "  table_id BIGINT,"
         "  expression_tree TEXT,"
         "  permissions TEXT,"
         "  white_list_user TEXT,"
         "  create_time TIMESTAMP WITHOUT TIME ZONE);"
         "CREATE TABLE IF NOT EXISTS guardset ("
         "  " +
         guardset_id +
         ","
         "  oid BIGINT,"
         "  enable BOOLEAN NOT NULL,"
         "  name VARCHAR(128) NOT NULL,"
         "  description VARCHAR(512),"
         "  permission_list TEXT,"
         "  user_list TEXT,"
         "  white_list_user TEXT,"
         "  create_time TIMESTAMP WITHOUT TIME ZONE);"
         // A workspace's groups are listed by name.
         "CREATE INDEX IF NOT EXISTS guardset_oid_name_idx ON guardset (oid, name);";
}

// The pack's prompt texts. The database alone assigns ids on PostgreSQL
// (GENERATED ALWAYS); datasource ids are a JSON array, JSONB where there is one.
std::string hintbook_statements(Dialect dialect) {
  const bool postgres = dialect == Dialect::kPostgres;
  return std::string("CREATE TABLE IF NOT EXISTS hintbook (") +
         (postgres ? "  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
                   : "  id INTEGER PRIMARY KEY AUTOINCREMENT,") +
         "  oid BIGINT,"
         "  type VARCHAR(20),"
         "  create_time TIMESTAMP WITHOUT TIME ZONE,"
         "  name VARCHAR(255),"
         "  prompt TEXT,"
         "  specific_ds BOOLEAN,"
         "  datasource_ids " +
         (postgres ? "JSONB" : "TEXT") +
         ");"
         // The page order, newest first, within a workspace's kind.
         "CREATE INDEX IF NOT EXISTS hintbook_page_idx ON hintbook (oid, type, create_time, id);"
         // How many prompts each workspace holds of each kind, and a stamp that
         // changes whenever one comes, goes or moves in the page order: kept by
         // the triggers below, so that a page need not count them all.
         "CREATE TABLE IF NOT EXISTS hintbook_tally ("
         "  oid BIGINT NOT NULL,"
         "  type VARCHAR(20) NOT NULL,"
         "  total BIGINT NOT NULL,"
         "  version BIGINT NOT NULL,"
         "  PRIMARY KEY (oid, type));" +
         (postgres ? "CREATE SEQUENCE IF NOT EXISTS hintbook_tally_stamp;" : "");
}

// The triggers that keep hintbook_tally, one statement each (their bodies hold
// semicolons). A new stamp is never one that was used before: PostgreSQL
// draws it from a sequence, SQLite, whose writers take turns, from the
// largest one so far.
std::vector<std::string> hintbook_tally_triggers(Dialect dialect) {
  if (dialect == Dialect::kPostgres) {
    // One upsert per statement, over the kinds that the statement's rows left
    // and entered together, in the order of the tally's key: statements that
    // move prompts between two kinds in opposite directions, or delete
    // across kinds, lock the tally rows they share in the same order and so
    // cannot deadlock one another.
    const auto change = [](const char* counted) {
      return std::string(
                 "INSERT INTO hintbook_tally AS t (oid, type, total, version) SELECT oid, "
                 "type, SUM(step), nextval('hintbook_tally_stamp') FROM (") +
             counted +
             ") AS changed WHERE oid IS NOT NULL AND type IS NOT NULL GROUP BY oid, type "
             "ORDER BY oid, type ON CONFLICT (oid, type) DO UPDATE SET "
             "total = t.total + excluded.total, version = excluded.version;";
    };
    return {
        "CREATE OR REPLACE FUNCTION hintbook_tally_change() RETURNS trigger "
        "LANGUAGE plpgsql AS $$ BEGIN "
        "IF TG_OP = 'TRUNCATE' THEN DELETE FROM hintbook_tally; "
        "ELSIF TG_OP = 'INSERT' THEN " +
            change("SELECT oid, type, 1 AS step FROM new_rows") + " ELSIF TG_OP = 'DELETE' THEN " +
            change("SELECT oid, type, -1 AS step FROM old_rows") + " ELSE " +
            change("SELECT oid, type, -1 AS step FROM old_rows UNION ALL "
                   "SELECT oid, type, 1 FROM new_rows") +
            " END IF; RETURN NULL; END $$",
        "CREATE OR REPLACE TRIGGER hintbook_tally_insert AFTER INSERT ON hintbook "
        "REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT "
        "EXECUTE FUNCTION hintbook_tally_change()",
        "CREATE OR REPLACE TRIGGER hintbook_tally_update AFTER UPDATE ON hintbook "
        "REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT "
        "EXECUTE FUNCTION hintbook_tally_change()",
        "CREATE OR REPLACE TRIGGER hintbook_tally_delete AFTER DELETE ON hintbook "
        "REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT "
        "EXECUTE FUNCTION hintbook_tally_change()",
        "CREATE OR REPLACE TRIGGER hintbook_tally_truncate AFTER TRUNCATE ON hintbook "
        "FOR EACH STATEMENT EXECUTE FUNCTION hintbook_tally_change()"};
  }
  const auto add = [](const char* row, const char* step) {
    return std::string("INSERT INTO hintbook_tally (oid, type, total, version) VALUES (") + row +
           ".oid, " + row + ".type, " + step +
           ", (SELECT COALESCE(MAX(version), 0) + 1 FROM hintbook_tally)) "
           "ON CONFLICT (oid, type) DO UPDATE SET total = total + excluded.total, "
           "version = excluded.version;";
  };
  return {
      "CREATE TRIGGER IF NOT EXISTS hintbook_tally_insert AFTER INSERT ON hintbook "
      "WHEN NEW.oid IS NOT NULL AND NEW.type IS NOT NULL BEGIN " +
          add("NEW", "1") + " END",
      "CREATE TRIGGER IF NOT EXISTS hintbook_tally_delete AFTER DELETE ON hintbook "
      "WHEN OLD.oid IS NOT NULL AND OLD.type IS NOT NULL BEGIN " +
          add("OLD", "-1") + " END",
      "CREATE TRIGGER IF NOT EXISTS hintbook_tally_update_old "
      "AFTER UPDATE OF oid, type, create_time ON hintbook "
      "WHEN OLD.oid IS NOT NULL AND OLD.type IS NOT NULL BEGIN " +
          add("OLD", "-1") + " END",
      "CREATE TRIGGER IF NOT EXISTS hintbook_tally_update_new "
      "AFTER UPDATE OF oid, type, create_time ON hintbook "
      "WHEN NEW.oid IS NOT NULL AND NEW.type IS NOT NULL BEGIN " +
          add("NEW", "1") + " END"};
}

// A table of prompts made before the tally counts what it holds. REQUIRES the
// triggers in place and the schema lock held, so that no prompt is counted twice.
void fill_hintbook_tally(soci::session& sql, Dialect dialect) {
  long long tallied = 0;
  sql << "SELECT COUNT(*) FROM hintbook_tally", soci::into(tallied);
  if (tallied != 0) return;
  sql << std::string(
             "INSERT INTO hintbook_tally (oid, type, total, version) SELECT oid, type, "
             "COUNT(*), ") +
             (dialect == Dialect::kPostgres ? "nextval('hintbook_tally_stamp')" : "1") +
             " FROM hintbook WHERE oid IS NOT NULL AND type IS NOT NULL GROUP BY oid, type";
}

// SOCI runs one statement per call; the list above is split at its semicolons
// (none of them holds one inside).
void run_script(soci::session& sql, const std::string& script) {
  std::size_t start = 0;
  while (start < script.size()) {
    std::size_t end = script.find(';', start);
    if (end == std::string::npos) end = script.size();
    const std::string statement = script.substr(start, end - start);
    if (statement.find_first_not_of(' ') != std::string::npos) sql << statement;
    start = end + 1;
  }
}

// Data folders made before administrators had a flag get the column, and
// their first user "admin" keeps the rights it always had.
void add_admin_flag(Session& session) {
  soci::session& sql = session.sql();
  int present = 0;
  if (session.dialect() == Dialect::kPostgres) {
    sql << "SELECT COUNT(*) FROM information_schema.columns WHERE table_name = 'sys_user' "
           "AND column_name = 'is_admin' AND table_schema = current_schema()",
        soci::into(present);
  } else {
    sql << "SELECT COUNT(*) FROM pragma_table_info('sys_user') WHERE name = 'is_admin'",
        soci::into(present);
  }
  if (present != 0) return;
  sql << "ALTER TABLE sys_user ADD COLUMN is_admin BOOLEAN NOT NULL DEFAULT FALSE";
  sql << "UPDATE sys_user SET is_admin = TRUE WHERE account = 'admin'";
}

}  // namespace

std::string_view identity_column(Dialect dialect) {
  return dialect == Dialect::kPostgres ? "id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"
                                       : "id INTEGER PRIMARY KEY AUTOINCREMENT";
}

void create_host_tables(Session& session) {
  soci::session& sql = session.sql();
  Transaction transaction(session);
  if (session.dialect() == Dialect::kPostgres) {
    sql << "SELECT pg_advisory_xact_lock(:key)", soci::use(kSchemaLockKey);
  }
  run_script(sql, create_statements(session.dialect()));
  add_admin_flag(session);
  run_script(sql, permission_statements(session.dialect()));
  run_script(sql, hintbook_statements(session.dialect()));
  for (const std::string& trigger : hintbook_tally_triggers(session.dialect())) sql << trigger;
  fill_hintbook_tally(sql, session.dialect());
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  sql << "INSERT INTO sys_workspace (id, name, create_time) VALUES (1, 'Default', :now) "
         "ON CONFLICT (id) DO NOTHING",
      soci::use(now);
  if (session.dialect() == Dialect::kPostgres) {
    // An explicit id does not move the identity's sequence; without this the
    // next generated id would be 1 again.
    sql << "SELECT setval(pg_get_serial_sequence('sys_workspace', 'id'), "
           "(SELECT MAX(id) FROM sys_workspace))";
  }
  transaction.commit();
}

}  // namespace velmo::db
