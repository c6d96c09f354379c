// Throw-away databases for host tests: a SQLite file in a fresh folder, or a
// fresh schema on the test PostgreSQL server (VELMO_TEST_PG_URL) that only
// this object's connections see, so that test programs running at the same
// time never share rows. Both are removed when the object goes.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <soci/soci.h>

#include "host/db/engine.hpp"
#include "host/db/schema.hpp"
#include "host/db/session.hpp"

namespace velmo::testing {

class TestDatabase {
 public:
  // SQLite in a new temporary folder.
  TestDatabase() {
    char pattern[] = "/tmp/velmo-db-test.XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    url_ = "sqlite:" + folder_ + "/test.db";
  }

  // A new schema on the PostgreSQL server at `server_url`.
  explicit TestDatabase(const std::string& server_url) : server_url_(server_url) {
    static std::atomic<int> counter{0};
    // Formatted: GCC 12 at -O3 warns falsely on "literal" + string.
    schema_ = fmt::format("t{}_{}", getpid(), counter++);
    db::Engine admin(server_url_, 1);
    db::Session session(admin);
    session.sql() << "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE";
    session.sql() << "CREATE SCHEMA " + schema_;
    url_ = server_url_ + (server_url_.find('?') == std::string::npos ? "?" : "&") +
           "options=-csearch_path%3D" + schema_;
  }

  ~TestDatabase() {
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
      return;
    }
    try {
      db::Engine admin(server_url_, 1);
      db::Session session(admin);
      session.sql() << "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE";
    } catch (const std::exception&) {
      // A leftover schema of a crashed test is harmless.
    }
  }

  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& url() const { return url_; }

  // An engine on this database with the host tables created.
  std::shared_ptr<db::Engine> engine_with_tables(std::size_t pool_size = 4) const {
    auto engine = std::make_shared<db::Engine>(url_, pool_size);
    db::Session session(*engine);
    db::create_host_tables(session);
    return engine;
  }

 private:
  std::string folder_;
  std::string server_url_;
  std::string schema_;
  std::string url_;
};

}  // namespace velmo::testing
