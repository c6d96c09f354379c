// The host tables on both dialects: created twice without harm, workspace 1
// present once, generated ids continuing after it, and the column kinds the
// pack relies on.
#include "host/db/schema.hpp"

#include <string>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/db/engine.hpp"
#include "tests/host/support/db_fixture.hpp"

namespace velmo::db {
namespace {

class SchemaTest : public velmo::testing::DialectTest {};

TEST_P(SchemaTest, CreatingTwiceKeepsRowsAndWorkspaceOne) {
  Session session(engine());
  session.sql() << "INSERT INTO sys_arg (pkey, pval, ptype, sort_no) VALUES "
                   "('appearance.web_logo', 'x', 'file', 1)";
  create_host_tables(session);  // the fixture already created them once
  create_host_tables(session);

  int args = 0;
  session.sql() << "SELECT COUNT(*) FROM sys_arg", soci::into(args);
  EXPECT_EQ(args, 1);
  int workspaces = 0;
  std::string name;
  session.sql() << "SELECT COUNT(*) FROM sys_workspace", soci::into(workspaces);
  session.sql() << "SELECT name FROM sys_workspace WHERE id = 1", soci::into(name);
  EXPECT_EQ(workspaces, 1);
  EXPECT_EQ(name, "Default");
  EXPECT_FALSE(session.in_transaction());
}

TEST_P(SchemaTest, AUserTableWithoutTheAdministratorFlagGetsIt) {
  Session session(engine());
  session.sql() << "ALTER TABLE sys_user DROP COLUMN is_admin";
  session.sql() << "INSERT INTO sys_user (account, name, create_time) VALUES ('admin', 'a', 0)";
  session.sql() << "INSERT INTO sys_user (account, name, create_time) VALUES ('member', 'm', 0)";
  create_host_tables(session);

  int admins = -1;
  std::string account;
  session.sql() << "SELECT COUNT(*) FROM sys_user WHERE is_admin", soci::into(admins);
  session.sql() << "SELECT account FROM sys_user WHERE is_admin", soci::into(account);
  EXPECT_EQ(admins, 1);
  EXPECT_EQ(account, "admin");
}

TEST_P(SchemaTest, GeneratedIdsStartAfterWorkspaceOne) {
  Session session(engine());
  long long id = 0;
  session.sql() << "INSERT INTO sys_workspace (name, create_time) VALUES ('second', 0) "
                   "RETURNING id",
      soci::into(id);
  EXPECT_EQ(id, 2);
}

TEST_P(SchemaTest, EveryTableTheHostOffersExists) {
  Session session(engine());
  for (std::string_view name :
       {table::kWorkspace, table::kUser, table::kUserWorkspace, table::kUserPlatform,
        table::kAuthentication, table::kSysArg, table::kRsa, table::kDatasource, table::kTable}) {
    int rows = -1;
    session.sql() << "SELECT COUNT(*) FROM " + std::string(name), soci::into(rows);
    EXPECT_GE(rows, 0) << name;
  }
}

TEST_P(SchemaTest, SettingsAreIndexedByKey) {
  Session session(engine());
  int indexes = 0;
  // PostgreSQL names the primary key "<table>_pkey": an index of that name would never be made.
  if (session.dialect() == Dialect::kPostgres) {
    // pg_class alone: pg_indexes would read the definitions of indexes that
    // other tests are dropping at the same time.
    session.sql() << "SELECT COUNT(*) FROM pg_class WHERE relname = 'sys_arg_pkey_idx' AND "
                     "relkind = 'i' AND relnamespace = current_schema()::regnamespace",
        soci::into(indexes);
  } else {
    session.sql() << "SELECT COUNT(*) FROM pragma_index_list('sys_arg') WHERE name = "
                     "'sys_arg_pkey_idx'",
        soci::into(indexes);
  }
  EXPECT_EQ(indexes, 1);
}

TEST_P(SchemaTest, KeyPairTimesNeedSixtyFourBits) {
  Session session(engine());
  const long long create_time = 1'733'000'000'123LL;
  session.sql() << "INSERT INTO sys_rsa (id, private_key, public_key, salt, create_time, "
                   "update_time) VALUES (1, 'priv', 'pub', 'salt', :c, :u)",
      soci::use(create_time, "c"), soci::use(create_time + 1, "u");
  long long read = 0;
  session.sql() << "SELECT update_time FROM sys_rsa WHERE id = 1", soci::into(read);
  EXPECT_EQ(read, create_time + 1);
  // The writer chooses the key: a second row 1 is refused.
  EXPECT_THROW(session.sql() << "INSERT INTO sys_rsa (id, private_key, public_key, salt, "
                                "create_time, update_time) VALUES (1, 'a', 'b', 'c', 0, 0)",
               soci::soci_error);
}

TEST_P(SchemaTest, TablesOfADatasourceGoWithIt) {
  Session session(engine());
  long long ds = 0;
  session.sql() << "INSERT INTO core_datasource (name, oid) VALUES ('sales', 1) RETURNING id",
      soci::into(ds);
  session.sql() << "INSERT INTO core_table (ds_id, table_name) VALUES (:ds, 'orders')",
      soci::use(ds);
  session.sql() << "DELETE FROM core_datasource WHERE id = :ds", soci::use(ds);
  int tables = -1;
  session.sql() << "SELECT COUNT(*) FROM core_table", soci::into(tables);
  EXPECT_EQ(tables, 0);
}

VELMO_INSTANTIATE_DIALECTS(SchemaTest);

}  // namespace
}  // namespace velmo::db
