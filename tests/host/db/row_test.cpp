// Rows through SOCI's conversions on both dialects: std::optional carries
// NULL both ways, and a column is read alike whatever type each backend
// describes it with.
#include "host/db/row.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/db/engine.hpp"
#include "host/errors.hpp"
#include "tests/host/support/db_fixture.hpp"

namespace velmo::db {
namespace {

// A row of one value, read as an integer ("value") and as a text ("same").
struct Probe {
  std::optional<std::int64_t> integer;
  std::optional<std::string> text;
};

}  // namespace
}  // namespace velmo::db

template <>
struct soci::type_conversion<velmo::db::Probe> {
  using base_type = values;
  static void from_base(const values& row, indicator, velmo::db::Probe& out) {
    velmo::db::Columns columns(row);
    out.integer = columns.integer("value");
    out.text = columns.text("same");
  }
};

namespace velmo::db {
namespace {

class RowTest : public velmo::testing::DialectTest {};

TEST_P(RowTest, OptionalsCarryNullBothWays) {
  Session session(engine());
  session.sql() << "CREATE TABLE kinds (n BIGINT, s TEXT)";
  const std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::string>>> rows{
      {std::nullopt, std::nullopt}, {0, ""}, {-7, "text"}};
  for (const auto& [number, text] : rows) {
    session.sql() << "DELETE FROM kinds";
    session.sql() << "INSERT INTO kinds (n, s) VALUES (:n, :s)", soci::use(number, "n"),
        soci::use(text, "s");
    std::optional<std::int64_t> read_number = 99;
    std::optional<std::string> read_text = "stale";
    session.sql() << "SELECT n, s FROM kinds", soci::into(read_number), soci::into(read_text);
    EXPECT_EQ(read_number, number);
    EXPECT_EQ(read_text, text);
  }
}

TEST_P(RowTest, ColumnsReadAlikeWhateverTypeTheBackendGivesThem) {
  Session session(engine());
  session.sql() << "CREATE TABLE kinds (big BIGINT, small INTEGER, flag BOOLEAN, word TEXT)";
  session.sql() << "INSERT INTO kinds (big, small, flag, word) VALUES (9000000000, 7, TRUE, '12')";
  struct Case {
    std::string expression;
    std::optional<std::int64_t> integer;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases{
      {"big", 9000000000, "9000000000"},
      {"small", 7, "7"},
      {"CASE WHEN flag THEN 1 ELSE 0 END", 1, "1"},
      {"(SELECT COUNT(*) FROM kinds)", 1, "1"},
      {"word", 12, "12"},
      {"CAST(NULL AS BIGINT)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Probe probe;
    session.sql() << "SELECT " + c.expression + " AS value, " + c.expression +
                         " AS same FROM kinds",
        soci::into(probe);
    EXPECT_EQ(probe.integer, c.integer) << c.expression;
    EXPECT_EQ(probe.text, c.text) << c.expression;
  }
  Probe probe;
  EXPECT_THROW((session.sql() << "SELECT 'x' AS value, 'x' AS same FROM kinds", soci::into(probe)),
               RuntimeError);
}

// Columns are found by name wherever the statement puts them, and one that it
// does not select is an error rather than some other column's value.
TEST_P(RowTest, ColumnsAreFoundByNameInAnyOrder) {
  Session session(engine());
  Probe probe;
  session.sql() << "SELECT 'b' AS same, 4 AS other, 7 AS value", soci::into(probe);
  EXPECT_EQ(probe.integer, 7);
  EXPECT_EQ(probe.text, "b");
  EXPECT_THROW((session.sql() << "SELECT 7 AS value, 'b' AS other", soci::into(probe)),
               RuntimeError);
}

// SQLite declares its generated ids INTEGER, yet they run to 64 bits like
// PostgreSQL's BIGINT ones; its backend reads such a column as a 32-bit int,
// an expression over it in full.
TEST_P(RowTest, GeneratedIdsCastToBigintKeepAllSixtyFourBits) {
  Session session(engine());
  session.sql() << (GetParam() == Dialect::kPostgres ? "CREATE TABLE ids (id BIGINT PRIMARY KEY)"
                                                     : "CREATE TABLE ids (id INTEGER PRIMARY KEY)");
  session.sql() << "INSERT INTO ids (id) VALUES (9000000000)";
  Probe probe;
  session.sql() << "SELECT CAST(id AS BIGINT) AS value, CAST(id AS BIGINT) AS same FROM ids",
      soci::into(probe);
  EXPECT_EQ(probe.integer, 9000000000);
  EXPECT_EQ(probe.text, "9000000000");
}

VELMO_INSTANTIATE_DIALECTS(RowTest);

}  // namespace
}  // namespace velmo::db
