// The database engine: URL forms, connection failures that keep the password
// out of their messages, and the per-connection SQLite settings.
#include "host/db/engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/db/session.hpp"
#include "host/errors.hpp"
#include "tests/host/support/databases.hpp"
#include "tests/support/services.hpp"

namespace velmo::db {
namespace {

using velmo::testing::TestDatabase;

TEST(EngineUrl, RefusesUrlsItCannotUseWithoutShowingThePassword) {
  const struct {
    const char* url;
    const char* reason;
  } cases[] = {
      {"mysql://user:s3cr3t@localhost/db", "unsupported scheme \"mysql\""},
      {"user:s3cr3t@localhost/db", "unsupported scheme"},
      {"sqlite:", "sqlite:<path"},
      {"sqlite::memory:", "sqlite:<path"},
      {"sqlite:/tmp/a\"b.db", "sqlite:<path"},
      {"postgresql://user:s3cr3t@/db", "postgresql://user:password@host:port/dbname"},
      {"postgresql://user:s3cr3t@localhost", "postgresql://user:password@host:port/dbname"},
      {"postgresql://user:s3cr3t@localhost/a/b", "postgresql://user:password@host:port/dbname"},
      {"postgresql://user:s3cr3t@localhost/db?bad-key=1", "unknown connection parameter"},
      {"postgresql://user:s3cr3t@local host/db", "not a valid postgresql:// URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      Engine engine(c.url, 1);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
    }
  }
}

TEST(EngineUrl, PoolSizeZeroIsRefused) {
  TestDatabase database;
  EXPECT_THROW(Engine(database.url(), 0), InvalidValueError);
}

TEST(EngineSqlite, CreatesTheFileAndEveryConnectionEnforcesForeignKeys) {
  TestDatabase database;
  Engine engine(database.url(), 3);
  EXPECT_EQ(engine.dialect(), Dialect::kSqlite);
  EXPECT_EQ(engine.display_url(), database.url());
  // Hold all three connections at once so that each one is asked.
  Session a(engine), b(engine), c(engine);
  for (Session* session : {&a, &b, &c}) {
    int foreign_keys = 0;
    int busy_timeout = 0;
    session->sql() << "PRAGMA foreign_keys", soci::into(foreign_keys);
    session->sql() << "PRAGMA busy_timeout", soci::into(busy_timeout);
    EXPECT_EQ(foreign_keys, 1);
    EXPECT_GT(busy_timeout, 0);
  }
}

TEST(EngineSqlite, TheDatabaseAndItsJournalFilesAreTheOwnersAlone) {
  TestDatabase database;
  const auto engine = database.engine_with_tables();
  {
    Session session(*engine);
    session.sql() << "INSERT INTO sys_user (account, name, email, status, origin, create_time) "
                     "VALUES ('x', 'x', 'x', 1, 0, 0)";
  }
  const std::string file = database.url().substr(std::string_view("sqlite:").size());
  for (const std::string& path : {file, file + "-wal", file + "-shm"}) {
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
}

TEST(EngineSqlite, APathWithBlanksAndEqualsSignsIsOneFile) {
  TestDatabase folder;
  const std::string path = folder.url().substr(7) + " with blank=1.db";
  {
    Engine engine("sqlite:" + path, 1);
    Session session(engine);
    session.sql() << "CREATE TABLE probe (id INTEGER)";
  }
  EXPECT_TRUE(std::filesystem::exists(path));
}

// A table that queries have searched by an index gets the statistics that
// SQLite's planner would want by the time the connections close, with no
// ANALYZE run by anyone.
TEST(EngineSqlite, StatisticsAreKeptWhenTheConnectionsClose) {
  TestDatabase database;
  const auto statistics = [&] {
    Engine engine(database.url(), 1);
    Session session(engine);
    long long tables = 0;
    session.sql() << "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'",
        soci::into(tables);
    long long rows = 0;
    if (tables != 0) {
      session.sql() << "SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = 'probe'", soci::into(rows);
    }
    return rows;
  };
  {
    Engine engine(database.url(), 2);
    Session session(engine);
    session.sql() << "CREATE TABLE probe (id INTEGER PRIMARY KEY, kind INTEGER, at INTEGER)";
    session.sql() << "CREATE INDEX probe_kind ON probe (kind, at)";
    session.sql() << "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                     "2000) INSERT INTO probe (kind, at) SELECT i % 3, i FROM n";
    long long found = 0;
    session.sql() << "SELECT COUNT(*) FROM probe WHERE kind = 1 AND at > 10", soci::into(found);
    EXPECT_EQ(found, 663);
    EXPECT_EQ(statistics(), 0) << "analysed before any connection closed";
  }
  EXPECT_GT(statistics(), 0);
}

std::string percent_encoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// The user of "postgresql://user:password@host:port/db".
std::string user_of(const std::string& server_url) {
  const auto start = server_url.find("://") + 3;
  return server_url.substr(start, server_url.find(':', start) - start);
}

// The server URL with its user info replaced by `user` and `password`.
std::string with_credentials(const std::string& server_url, const std::string& user,
                             const std::string& password) {
  const auto start = server_url.find("://") + 3;
  const auto at = server_url.rfind('@');
  return server_url.substr(0, start) + percent_encoded(user) + ":" + percent_encoded(password) +
         server_url.substr(at);
}

TEST(EnginePostgres, AWrongPasswordFailsWithoutShowingIt) {
  VELMO_REQUIRE_POSTGRES(server_url);
  const std::string user = user_of(server_url);
  const std::string url = with_credentials(server_url, user, "wrong s3cr3t");
  try {
    Engine engine(url, 1);
    FAIL() << "connected with a wrong password";
  } catch (const RuntimeError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("cannot connect to the database postgresql://" + user + ":***@"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  }
}

TEST(EnginePostgres, AnUnreachableServerIsARuntimeError) {
  // Port 1 on the loopback: refused at once.
  EXPECT_THROW(Engine("postgresql://nobody:pw@127.0.0.1:1/none", 1), RuntimeError);
}

TEST(EnginePostgres, UserAndPasswordArePercentDecoded) {
  VELMO_REQUIRE_POSTGRES(server_url);
  const std::string role = "velmo_pct_" + std::to_string(getpid());
  const std::string password = "p@ss:w/rd %'\\x";
  Engine admin(server_url, 1);
  Session session(admin);
  // The role name is ours; the password is quoted by the server from a bound value.
  std::string quoted;
  session.sql() << "SELECT quote_literal(:p)", soci::use(password), soci::into(quoted);
  session.sql() << "DROP ROLE IF EXISTS " + role;
  session.sql() << "CREATE ROLE " + role + " LOGIN PASSWORD " + quoted;
  try {
    Engine engine(with_credentials(server_url, role, password), 1);
    Session own(engine);
    std::string who;
    own.sql() << "SELECT current_user", soci::into(who);
    EXPECT_EQ(who, role);
  } catch (...) {
    session.sql() << "DROP ROLE IF EXISTS " + role;
    throw;
  }
  session.sql() << "DROP ROLE IF EXISTS " + role;
}

TEST(EnginePostgres, QueryParametersReachTheServer) {
  VELMO_REQUIRE_POSTGRES(server_url);
  TestDatabase database(server_url);  // its URL carries options=-csearch_path=...
  Engine engine(database.url(), 1);
  EXPECT_EQ(engine.dialect(), Dialect::kPostgres);
  Session session(engine);
  std::string path;
  session.sql() << "SHOW search_path", soci::into(path);
  EXPECT_EQ(path.rfind("t", 0), 0u) << path;
}

TEST(EngineGlobal, OpenSessionNeedsAnEngine) {
  set_engine(nullptr);
  EXPECT_THROW(open_session(), RuntimeError);
  TestDatabase database;
  set_engine(std::make_shared<Engine>(database.url(), 1));
  EXPECT_EQ(open_session()->dialect(), Dialect::kSqlite);
  set_engine(nullptr);
}

}  // namespace
}  // namespace velmo::db
