#include "host/db/schema.hpp"

#include <chrono>
#include <cstdint>
#include <string>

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
         // No unique key and no foreign key: links outlive removed users, and
         // simultaneous first logins may both write theirs.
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
         "CREATE INDEX IF NOT EXISTS sys_arg_pkey_idx ON sys_arg (pkey);"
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
         "  create_time TIMESTAMP WITHOUT TIME ZONE);";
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
         (postgres ? "JSONB" : "TEXT") + ");";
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
