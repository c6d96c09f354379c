// A test fixture run once per database dialect: SQLite (always) and
// PostgreSQL (skipped without VELMO_TEST_PG_URL, failed in CI). Each test gets
// a fresh database with the host tables, set as the process-wide engine.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host/db/engine.hpp"
#include "tests/host/support/databases.hpp"
#include "tests/support/services.hpp"

namespace velmo::testing {

class DialectTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == db::Dialect::kPostgres) {
      VELMO_REQUIRE_POSTGRES(server_url);
      database_ = std::make_unique<TestDatabase>(server_url);
    } else {
      database_ = std::make_unique<TestDatabase>();
    }
    engine_ = database_->engine_with_tables();
    db::set_engine(engine_);
  }

  void TearDown() override { db::set_engine(nullptr); }

  db::Engine& engine() { return *engine_; }

  std::unique_ptr<TestDatabase> database_;  // declared first: goes after the engine
  std::shared_ptr<db::Engine> engine_;
};

inline std::string dialect_name(const ::testing::TestParamInfo<db::Dialect>& info) {
  return info.param == db::Dialect::kPostgres ? "Postgres" : "Sqlite";
}

}  // namespace velmo::testing

#define VELMO_INSTANTIATE_DIALECTS(Suite)                                                \
  INSTANTIATE_TEST_SUITE_P(                                                              \
      Dialects, Suite,                                                                   \
      ::testing::Values(::velmo::db::Dialect::kSqlite, ::velmo::db::Dialect::kPostgres), \
      ::velmo::testing::dialect_name)
