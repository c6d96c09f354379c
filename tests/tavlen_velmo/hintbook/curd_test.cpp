// The prompt store on both dialects: counts and page arithmetic at the edges
// of the integers, the page order, also where rows were written by another
// writer of the database, the rows as every list reads them, what a page
// asks of the database, and writers of several kinds at once.
#include "tavlen_velmo/hintbook/curd/hintbook.hpp"

#include <atomic>
#include <barrier>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "host/db/engine.hpp"
#include "host/db/session.hpp"
#include "host/errors.hpp"
#include "host/i18n/trans.hpp"
#include "tests/host/support/databases.hpp"
#include "tests/host/support/db_fixture.hpp"
#include "tests/support/services.hpp"

namespace tavlen_velmo::hintbook::curd::hintbook {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const velmo::i18n::Trans kEnglish(velmo::i18n::Language::kEnglish);

// The text of every statement that a SQLite connection runs while this lives.
class StatementLog {
 public:
  explicit StatementLog(soci::session& sql)
      : connection_(static_cast<soci::sqlite3_session_backend*>(sql.get_backend())->conn_) {
    sqlite_api::sqlite3_trace_v2(connection_, SQLITE_TRACE_STMT, &StatementLog::note, this);
  }
  ~StatementLog() { sqlite_api::sqlite3_trace_v2(connection_, 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  const std::vector<std::string>& texts() const { return texts_; }

 private:
  static int note(unsigned, void* self, void* statement, void*) {
    static_cast<StatementLog*>(self)->texts_.emplace_back(
        sqlite_api::sqlite3_sql(static_cast<sqlite_api::sqlite3_stmt*>(statement)));
    return 0;
  }

  sqlite_api::sqlite3* connection_;
  std::vector<std::string> texts_;
};

// `count` prompts of GENERATE_SQL in workspace 1, as another writer adds them.
void insert_many(velmo::db::Session& session, int count) {
  const bool postgres = session.dialect() == velmo::db::Dialect::kPostgres;
  const std::string numbers =
      postgres ? "SELECT i FROM generate_series(1, :count) AS i"
               : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :count) "
                 "SELECT i FROM n";
  session.sql() << "INSERT INTO hintbook (oid, type, create_time, name, prompt, specific_ds, "
                   "datasource_ids) SELECT 1, 'GENERATE_SQL', '2026-01-01 00:00:00', 'p' || i, "
                   "'text', FALSE, " +
                       std::string(postgres ? "CAST('[]' AS JSONB)" : "'[]'") + " FROM (" +
                       numbers + ") AS numbers",
      soci::use(count, "count");
}

class HintbookCurdTest : public velmo::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    session_ = velmo::db::open_session();
  }
  void TearDown() override {
    session_.reset();
    DialectTest::TearDown();
  }

  // Adds prompts as another writer would: straight into the table.
  void insert(const std::string& name, const std::optional<std::string>& created,
              const std::string& kind = "GENERATE_SQL", std::int64_t oid = 1) {
    const long long workspace = oid;
    const std::string time = created.value_or("");
    soci::indicator time_ind = created ? soci::i_ok : soci::i_null;
    session_->sql() << "INSERT INTO hintbook (oid, type, create_time, name, prompt, specific_ds, "
                       "datasource_ids) VALUES (:oid, :type, :created, "
                       ":name, 'text', FALSE, " +
                           std::string(session_->dialect() == velmo::db::Dialect::kPostgres
                                           ? "CAST('[]' AS JSONB)"
                                           : "'[]'") +
                           ")",
        soci::use(workspace, "oid"), soci::use(kind, "type"), soci::use(time, time_ind, "created"),
        soci::use(name, "name");
  }

  PageResult page(std::int64_t current_page, std::int64_t page_size,
                  HintbookTypeEnum kind = HintbookTypeEnum::GENERATE_SQL, std::int64_t oid = 1) {
    return page_hintbook(*session_, kind, current_page, page_size, std::nullopt, oid, std::nullopt);
  }

  static std::vector<std::string> names(const PageResult& result) {
    std::vector<std::string> out;
    for (const auto& info : std::get<4>(result)) out.push_back(info.name.value_or("<none>"));
    return out;
  }

  std::unique_ptr<velmo::db::Session> session_;
};

TEST_P(HintbookCurdTest, PageArithmeticHoldsAtTheEdgesOfTheIntegers) {
  insert("a", "2026-01-01 10:00:00");
  insert("b", "2026-01-01 11:00:00");
  insert("c", "2026-01-01 12:00:00");
  struct Case {
    std::int64_t page, size, total_pages;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases{
      {1, 2, 2, {"c", "b"}},
      {2, 2, 2, {"a"}},
      {3, 2, 2, {}},
      {1, kMax, 1, {"c", "b", "a"}},
      {2, kMax, 1, {}},
      {kMax, kMax, 1, {}},
      {kMax, 1, 3, {}},
      {kMax / 2, 3, 1, {}},
      {0, 3, 1, {"c", "b", "a"}},
  };
  for (const auto& c : cases) {
    const PageResult result = page(c.page, c.size);
    EXPECT_EQ(std::get<2>(result), 3) << c.page << "/" << c.size;
    EXPECT_EQ(std::get<3>(result), c.total_pages) << c.page << "/" << c.size;
    EXPECT_EQ(names(result), c.names) << c.page << "/" << c.size;
  }
  EXPECT_EQ(std::get<3>(page(1, kMax, HintbookTypeEnum::ANALYSIS)), 0);
}

// A connection kept between requests must not keep what it saw then.
TEST_P(HintbookCurdTest, APageSeesWhatAnotherConnectionWroteSince) {
  struct Case {
    std::optional<std::string> name;
    HintbookTypeEnum kind;
  };
  const std::vector<Case> cases{{std::nullopt, HintbookTypeEnum::GENERATE_SQL},
                                {std::string("wri"), HintbookTypeEnum::GENERATE_SQL},
                                {std::nullopt, HintbookTypeEnum::ANALYSIS},
                                {std::string("none"), HintbookTypeEnum::ANALYSIS}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto count = [&] {
      return std::get<2>(page_hintbook(*session_, c.kind, 1, 10, c.name, 1, std::nullopt));
    };
    const std::int64_t before = count();
    {
      velmo::db::Session writer(engine());
      writer.sql() << "INSERT INTO hintbook (oid, type, create_time, name) VALUES "
                      "(1, 'GENERATE_SQL', '2026-01-01 00:00:00', 'written')";
    }
    const std::int64_t expected =
        c.kind == HintbookTypeEnum::GENERATE_SQL && c.name != "none" ? before + 1 : before;
    EXPECT_EQ(count(), expected) << i;
    // The connection can still write.
    session_->sql() << "DELETE FROM hintbook WHERE name = 'nothing'";
  }
}

// Pages far down the list are cut from an order kept between requests; every
// write of any writer, in any statement, must show in the next page.
TEST_P(HintbookCurdTest, EveryPageFollowsEveryWriteInPageOrder) {
  const bool postgres = session_->dialect() == velmo::db::Dialect::kPostgres;
  // 1 250 prompts; times repeat (the id decides) and every 97th has none.
  const std::string numbers = postgres ? "SELECT i FROM generate_series(1, 1250) AS i"
                                       : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                         "FROM n WHERE i < 1250) SELECT i FROM n";
  const std::string time = postgres ? "TIMESTAMP '2026-01-01' + (i / 3) * INTERVAL '1 minute'"
                                    : "datetime('2026-01-01', '+' || (i / 3) || ' minutes')";
  session_->sql() << "INSERT INTO hintbook (oid, type, create_time, name, prompt, specific_ds, "
                     "datasource_ids) SELECT 1, 'GENERATE_SQL', CASE WHEN i % 97 = 0 THEN NULL "
                     "ELSE " +
                         time + " END, 'p' || i, 'text', FALSE, " +
                         (postgres ? "CAST('[]' AS JSONB)" : "'[]'") + " FROM (" + numbers +
                         ") AS numbers";
  insert("elsewhere", "2030-01-01 00:00:00", "GENERATE_SQL", 2);
  insert("other kind", "2030-01-01 00:00:00", "ANALYSIS");

  // What the database itself answers for a page, and how many prompts there are.
  const auto expected = [&](std::int64_t offset, std::int64_t size) {
    std::vector<std::string> out;
    long long limit = size;
    long long skip = offset;
    soci::rowset<std::string> rows =
        (session_->sql().prepare << "SELECT name FROM hintbook WHERE oid = 1 AND "
                                    "type = 'GENERATE_SQL' ORDER BY create_time DESC, id DESC "
                                    "LIMIT :limit OFFSET :skip",
         soci::use(limit, "limit"), soci::use(skip, "skip"));
    for (const auto& name : rows) out.push_back(name);
    return out;
  };
  const auto check = [&](const std::string& after) {
    long long total = 0;
    session_->sql() << "SELECT COUNT(*) FROM hintbook WHERE oid = 1 AND type = 'GENERATE_SQL'",
        soci::into(total);
    struct Window {
      std::int64_t page, size;
    };
    for (const Window w : std::vector<Window>{
             {1, 10}, {100, 10}, {101, 10}, {120, 10}, {41, 30}, {2, 1000}, {126, 10}, {500, 10}}) {
      const PageResult result = page(w.page, w.size);
      EXPECT_EQ(std::get<2>(result), total) << after;
      EXPECT_EQ(names(result), expected((w.page - 1) * w.size, w.size))
          << after << ": page " << w.page << " of " << w.size;
    }
  };
  check("the first rows");
  const std::vector<std::pair<std::string, std::string>> writes{
      {"a new prompt",
       "INSERT INTO hintbook (oid, type, create_time, name) "
       "VALUES (1, 'GENERATE_SQL', '2026-01-01 03:00:30', 'new')"},
      {"deletions", "DELETE FROM hintbook WHERE name IN ('p1', 'p500', 'p1249')"},
      {"a prompt moved in time",
       "UPDATE hintbook SET create_time = '2025-01-01 00:00:00' "
       "WHERE name = 'p1100'"},
      {"a prompt of another kind now", "UPDATE hintbook SET type = 'ANALYSIS' WHERE name = 'p7'"},
      {"a prompt of this kind now",
       "UPDATE hintbook SET type = 'GENERATE_SQL' "
       "WHERE name = 'other kind'"},
      {"a prompt of another workspace now", "UPDATE hintbook SET oid = 3 WHERE name = 'p8'"},
      {"a renamed prompt", "UPDATE hintbook SET name = 'renamed' WHERE name = 'p1200'"},
  };
  for (const auto& [what, statement] : writes) {
    session_->sql() << statement;
    check(what);
  }
  {
    velmo::db::Transaction transaction(*session_);
    session_->sql() << "DELETE FROM hintbook WHERE name = 'p2'";
    // Rolled back: nothing changed.
  }
  check("a rolled back deletion");
}

// Rows written by another writer may leave any column but the workspace and
// kind NULL; every list of the store reads such a row, and a full one beside
// it, alike: none where the column is NULL, false and no datasources where the
// prompt says nothing of them.
TEST_P(HintbookCurdTest, EveryListReadsNullColumnsAsNone) {
  const bool postgres = session_->dialect() == velmo::db::Dialect::kPostgres;
  long long sales = 0;
  session_->sql() << "INSERT INTO core_datasource (name, oid) VALUES ('Sales', 1) RETURNING id",
      soci::into(sales);
  const std::string listed = "[" + std::to_string(sales) + ", 99]";
  session_->sql() << "INSERT INTO hintbook (oid, type) VALUES (1, 'GENERATE_SQL')";
  session_->sql() << "INSERT INTO hintbook (oid, type, create_time, name, prompt, specific_ds, "
                     "datasource_ids) VALUES (1, 'GENERATE_SQL', '2026-01-01 10:00:00', 'full', "
                     "'text', TRUE, " +
                         std::string(postgres ? "CAST(:ids AS JSONB)" : ":ids") + ")",
      soci::use(listed, "ids");
  long long bare_id = 0;
  long long full_id = 0;
  session_->sql() << "SELECT id FROM hintbook WHERE name IS NULL", soci::into(bare_id);
  session_->sql() << "SELECT id FROM hintbook WHERE name = 'full'", soci::into(full_id);
  const velmo::Json bare{{"id", bare_id},
                         {"oid", 1},
                         {"type", "GENERATE_SQL"},
                         {"create_time", nullptr},
                         {"name", nullptr},
                         {"prompt", nullptr},
                         {"specific_ds", false},
                         {"datasource_ids", velmo::Json::array()},
                         {"datasource_names", velmo::Json::array()}};
  const velmo::Json full{{"id", full_id},
                         {"oid", 1},
                         {"type", "GENERATE_SQL"},
                         {"create_time", "2026-01-01T10:00:00"},
                         {"name", "full"},
                         {"prompt", "text"},
                         {"specific_ds", true},
                         {"datasource_ids", {sales, 99}},
                         {"datasource_names", {"Sales"}}};

  struct Case {
    std::string list;
    std::vector<HintbookInfo> prompts;
  };
  const auto listed_page = [&](const std::optional<std::string>& dslist) {
    return std::get<4>(
        page_hintbook(*session_, HintbookTypeEnum::GENERATE_SQL, 1, 10, std::nullopt, 1, dslist));
  };
  const std::vector<Case> cases{
      {"a page of the kind", listed_page(std::nullopt)},
      {"a page filtered by datasource", listed_page(std::to_string(sales))},
      {"every prompt of the kind",
       get_all_hintbook(*session_, HintbookTypeEnum::GENERATE_SQL, std::nullopt, 1)},
  };
  for (const auto& c : cases) {
    // The databases place NULL times apart in the page order.
    std::map<long long, velmo::Json> read;
    for (const auto& info : c.prompts) read.emplace(info.id.value_or(0), info.to_json());
    EXPECT_EQ(read, (std::map<long long, velmo::Json>{{bare_id, bare}, {full_id, full}})) << c.list;
  }
}

// Ids beyond 32 bits, as a long-lived table reaches, are read whole by every
// list.
TEST_P(HintbookCurdTest, WideIdsAreReadWhole) {
  const bool postgres = session_->dialect() == velmo::db::Dialect::kPostgres;
  session_->sql() << "INSERT INTO hintbook (id, oid, type, name, prompt) " +
                         std::string(postgres ? "OVERRIDING SYSTEM VALUE " : "") +
                         "VALUES (9000000000, 1, 'GENERATE_SQL', 'wide', 'text')";
  const auto page = page_hintbook(*session_, HintbookTypeEnum::GENERATE_SQL, 1, 10, std::nullopt, 1,
                                  std::nullopt);
  const auto all = get_all_hintbook(*session_, HintbookTypeEnum::GENERATE_SQL, std::nullopt, 1);
  for (const auto& prompts : {std::get<4>(page), all}) {
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts.front().id, 9'000'000'000);
  }
}

// Prompts moved between two kinds in both directions at once, and pairs
// spanning both kinds deleted, each write changing the count of both kinds:
// no writer may fail, and the counts stay true.
TEST_P(HintbookCurdTest, WritersAcrossKindsInOppositeDirectionsAllSucceed) {
  constexpr int kMovers = 6;
  constexpr int kDeleters = 2;
  constexpr int kRounds = 150;
  auto writers = std::make_shared<velmo::db::Engine>(database_->url(), kMovers + kDeleters);
  const auto create = [&](velmo::db::Session& session, const std::string& name,
                          HintbookTypeEnum kind) {
    HintbookInfo info;
    info.type = kind;
    info.name = name;
    info.prompt = "text";
    return create_hintbook(session, info, 1, kEnglish)["id"].get<std::int64_t>();
  };
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mutex;
  const auto guarded = [&](auto&& work) {
    try {
      work();
    } catch (const std::exception& error) {
      if (failures++ == 0) {
        std::lock_guard lock(failure_mutex);
        first_failure = error.what();
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kMovers; ++t) {
    threads.emplace_back([&, t] {
      velmo::db::Session session(*writers);
      HintbookInfo info;
      guarded([&] {
        info.type = t % 2 == 0 ? HintbookTypeEnum::GENERATE_SQL : HintbookTypeEnum::ANALYSIS;
        info.id = create(session, "mover " + std::to_string(t), *info.type);
        info.name = "mover " + std::to_string(t);
        info.prompt = "text";
      });
      for (int round = 0; round < kRounds && info.id; ++round) {
        info.type = *info.type == HintbookTypeEnum::GENERATE_SQL ? HintbookTypeEnum::ANALYSIS
                                                                 : HintbookTypeEnum::GENERATE_SQL;
        guarded([&] { update_hintbook(session, info, 1, kEnglish); });
      }
    });
  }
  for (int t = 0; t < kDeleters; ++t) {
    threads.emplace_back([&, t] {
      velmo::db::Session session(*writers);
      for (int round = 0; round < kRounds; ++round) {
        const std::string name = "pair " + std::to_string(t) + "." + std::to_string(round);
        guarded([&] {
          delete_hintbook(session,
                          {create(session, name, HintbookTypeEnum::ANALYSIS),
                           create(session, name, HintbookTypeEnum::GENERATE_SQL)},
                          1);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << "first: " << first_failure;
  writers.reset();

  long long generate = 0;
  long long analysis = 0;
  session_->sql() << "SELECT COUNT(*) FROM hintbook WHERE type = 'GENERATE_SQL'",
      soci::into(generate);
  session_->sql() << "SELECT COUNT(*) FROM hintbook WHERE type = 'ANALYSIS'", soci::into(analysis);
  EXPECT_EQ(generate + analysis, kMovers);
  EXPECT_EQ(std::get<2>(page(1, 10, HintbookTypeEnum::GENERATE_SQL)), generate);
  EXPECT_EQ(std::get<2>(page(1, 10, HintbookTypeEnum::ANALYSIS)), analysis);
}

// Writers of one new name at once, by create and by import, in two kinds:
// each name is stored once per kind, and every other writer is told that it
// exists (create) or counts it as a duplicate (import).
TEST_P(HintbookCurdTest, WritersOfOneNameAtOnceStoreItOnce) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  constexpr int kImported = 400;
  auto writers = std::make_shared<velmo::db::Engine>(database_->url(), kWriters);
  std::atomic<int> unexpected{0};
  std::string first_unexpected;
  std::mutex unexpected_mutex;
  const auto note_unexpected = [&](const std::string& what) {
    if (unexpected++ == 0) {
      std::lock_guard lock(unexpected_mutex);
      first_unexpected = what;
    }
  };
  const auto run_writers = [&](auto&& write) {
    std::barrier start(kWriters);
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&, t] {
        velmo::db::Session session(*writers);
        for (int round = 0; round < kRounds; ++round) {
          start.arrive_and_wait();
          try {
            write(session, t, round);
          } catch (const std::exception& error) {
            note_unexpected(error.what());
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
  };

  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  run_writers([&](velmo::db::Session& session, int t, int round) {
    HintbookInfo info;
    info.type = t % 2 == 0 ? HintbookTypeEnum::GENERATE_SQL : HintbookTypeEnum::ANALYSIS;
    info.name = "name " + std::to_string(round);
    info.prompt = "text";
    try {
      create_hintbook(session, info, 1, kEnglish);
      ++created;
    } catch (const velmo::HttpError& error) {
      if (error.status() == 400 && error.detail().dump().find("exists") != std::string::npos) {
        ++refused;
      } else {
        note_unexpected(error.detail().dump());
      }
    }
  });
  EXPECT_EQ(created.load(), 2 * kRounds) << "one per name and kind";
  EXPECT_EQ(refused.load(), (kWriters - 2) * kRounds);

  // Each importer of a round brings the same records, spread over both kinds.
  std::atomic<std::int64_t> imported{0};
  std::atomic<std::int64_t> duplicates{0};
  run_writers([&](velmo::db::Session& session, int, int round) {
    if (round >= 2) return;
    std::vector<HintbookInfo> records;
    for (int i = 0; i < kImported; ++i) {
      HintbookInfo info;
      info.type = i % 2 == 0 ? HintbookTypeEnum::ANALYSIS : HintbookTypeEnum::GENERATE_SQL;
      info.name = "imported " + std::to_string(round) + "." + std::to_string(i / 2);
      info.prompt = "text";
      records.push_back(std::move(info));
    }
    const BatchResult result = batch_create_hintbook(session, records, 1, kEnglish);
    imported += result.success_count;
    duplicates += result.duplicate_count;
    if (!result.failed_records.empty()) note_unexpected(result.failed_records.front().errors);
  });
  EXPECT_EQ(imported.load(), 2 * kImported);
  EXPECT_EQ(duplicates.load(), 2 * (kWriters - 1) * kImported);
  EXPECT_EQ(unexpected.load(), 0) << "first: " << first_unexpected;
  writers.reset();

  long long stored_twice = 0;
  session_->sql() << "SELECT COUNT(*) FROM (SELECT oid, type, name FROM hintbook "
                     "GROUP BY oid, type, name HAVING COUNT(*) > 1) AS doubled",
      soci::into(stored_twice);
  EXPECT_EQ(stored_twice, 0);
  long long rows = 0;
  session_->sql() << "SELECT COUNT(*) FROM hintbook", soci::into(rows);
  EXPECT_EQ(rows, 2 * kRounds + 2 * kImported);
}

// A kind too long to keep its order is paged by the database alone once that
// is known: its order is not read again for each page. Once it is back at the
// limit, its order is kept again.
TEST_P(HintbookCurdTest, AKindTooLongToKeepItsOrderCostsOnePagePerPage) {
  constexpr int kPrompts = 250'001;
  insert_many(*session_, kPrompts);
  ASSERT_EQ(std::get<2>(page(1, 10)), kPrompts);
  const auto expect_page = [&](const PageResult& result, int first) {
    EXPECT_EQ(std::get<2>(result), kPrompts);
    ASSERT_EQ(std::get<4>(result).size(), 10u);
    EXPECT_EQ(std::get<4>(result).front().name, "p" + std::to_string(first));
  };
  // What this transaction has read of the table and its indexes so far.
  const auto rows_read = [&] {
    long long read = 0;
    session_->sql() << "SELECT SUM(pg_stat_get_xact_tuples_returned(r)) FROM (SELECT "
                       "CAST('hintbook' AS regclass) AS r UNION ALL SELECT indexrelid FROM "
                       "pg_index WHERE indrelid = CAST('hintbook' AS regclass)) AS relations",
        soci::into(read);
    return read;
  };
  if (session_->dialect() == velmo::db::Dialect::kSqlite) {
    StatementLog log(session_->sql());
    expect_page(page(2, 10), kPrompts - 10);
    EXPECT_EQ(log.texts().size(), 1u) << "statements of one page";
  } else {
    velmo::db::Transaction transaction(*session_);
    const long long before = rows_read();
    expect_page(page(2, 10), kPrompts - 10);
    EXPECT_LT(rows_read() - before, 1000) << "rows read for one page";
  }
  // Back at the limit, the order is kept again as for any kind: the next page
  // reads it, and a deep page is then read by its prompts' ids instead of
  // being counted off by the database.
  session_->sql() << "DELETE FROM hintbook WHERE name = 'p1'";
  EXPECT_EQ(std::get<2>(page(3, 10)), kPrompts - 1);
  EXPECT_EQ(std::get<4>(page(2, 10)).front().name, "p" + std::to_string(kPrompts - 10));
  constexpr int kDeepPage = 20'000;
  const std::string deep_first = "p" + std::to_string(kPrompts - (kDeepPage - 1) * 10);
  if (session_->dialect() == velmo::db::Dialect::kSqlite) {
    StatementLog log(session_->sql());
    const auto deep = page(kDeepPage, 10);
    ASSERT_EQ(std::get<4>(deep).size(), 10u);
    EXPECT_EQ(std::get<4>(deep).front().name, deep_first);
    for (const auto& text : log.texts()) {
      EXPECT_EQ(text.find("OFFSET"), std::string::npos) << "a page counted off: " << text;
    }
  } else {
    velmo::db::Transaction transaction(*session_);
    const long long before = rows_read();
    const auto deep = page(kDeepPage, 10);
    ASSERT_EQ(std::get<4>(deep).size(), 10u);
    EXPECT_EQ(std::get<4>(deep).front().name, deep_first);
    EXPECT_LT(rows_read() - before, 1000) << "rows read for a deep page";
  }
}

// NUL is refused as no text of a prompt, on both databases: PostgreSQL would
// keep a text only up to it.
TEST_P(HintbookCurdTest, AnImportedTextWithNulIsRefusedWithItsRecord) {
  const auto record = [](std::string name, std::string prompt) {
    HintbookInfo info;
    info.type = HintbookTypeEnum::GENERATE_SQL;
    info.name = std::move(name);
    info.prompt = std::move(prompt);
    return info;
  };
  const std::vector<HintbookInfo> records{record(std::string("x\0y", 3), "text"),
                                          record("x\x01y", "text"),
                                          record("z", std::string("p\0q", 3))};
  const BatchResult result = batch_create_hintbook(*session_, records, 1, kEnglish);
  EXPECT_EQ(result.success_count, 1);
  ASSERT_EQ(result.failed_records.size(), 2u);
  EXPECT_EQ(result.failed_records[0].errors, "name: a NUL character cannot be stored");
  EXPECT_EQ(result.failed_records[1].errors, "prompt: a NUL character cannot be stored");
  EXPECT_EQ(names(page(1, 10)), std::vector<std::string>{"x\x01y"});
}

VELMO_INSTANTIATE_DIALECTS(HintbookCurdTest);

// PostgreSQL plans a kept statement for the table as it was when the
// statement was first run: the pages of a kind that has grown since, with no
// statistics taken in between, are still read by their ids.
TEST(HintbookPagePlan, PagesOfAKindThatGrewAreStillReadByPrimaryKeyOnPostgres) {
  VELMO_REQUIRE_POSTGRES(server_url);
  velmo::testing::TestDatabase database(server_url);
  auto engine = database.engine_with_tables(1);
  velmo::db::set_engine(engine);
  {
    velmo::db::Session session(*engine);
    insert_many(session, 30);
    const auto page = [&](std::int64_t number) {
      return page_hintbook(session, HintbookTypeEnum::GENERATE_SQL, number, 10, std::nullopt, 1,
                           std::nullopt);
    };
    // Enough runs that the server settles on one plan for the statement.
    for (int run = 0; run < 10; ++run) page(2);
    insert_many(session, 100'000);
    page(1);
    long long read = 0;
    {
      velmo::db::Transaction transaction(session);
      const auto rows_read = [&] {
        long long rows = 0;
        session.sql() << "SELECT SUM(pg_stat_get_xact_tuples_returned(r)) FROM (SELECT "
                         "CAST('hintbook' AS regclass) AS r UNION ALL SELECT indexrelid FROM "
                         "pg_index WHERE indrelid = CAST('hintbook' AS regclass)) AS relations",
            soci::into(rows);
        return rows;
      };
      const long long before = rows_read();
      EXPECT_EQ(std::get<4>(page(2)).size(), 10u);
      read = rows_read() - before;
    }
    EXPECT_LT(read, 1000) << "rows read for one page";
  }
  velmo::db::set_engine(nullptr);
}

// With no statistics, as a database that was never analysed: the prompts of a
// page of the kept order are read by their ids, not by scanning the kind.
TEST(HintbookPagePlan, APageOfTheKeptOrderReadsItsPromptsByPrimaryKey) {
  velmo::testing::TestDatabase database;
  auto engine = database.engine_with_tables();
  velmo::db::set_engine(engine);
  {
    velmo::db::Session session(*engine);
    insert_many(session, 50);
    const auto page = [&](std::int64_t number) {
      return page_hintbook(session, HintbookTypeEnum::GENERATE_SQL, number, 10, std::nullopt, 1,
                           std::nullopt);
    };
    page(1);
    std::vector<std::string> statements;
    {
      StatementLog log(session.sql());
      EXPECT_EQ(std::get<4>(page(2)).size(), 10u);
      statements = log.texts();
    }
    long long analysed = 0;
    session.sql() << "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'",
        soci::into(analysed);
    ASSERT_EQ(analysed, 0);
    ASSERT_FALSE(statements.empty());
    const std::regex prompts_table(R"(\bhintbook\b(?!_))");
    for (const auto& statement : statements) {
      soci::rowset<soci::row> plan = session.sql().prepare << "EXPLAIN QUERY PLAN " + statement;
      std::string lines;
      for (const auto& row : plan) {
        const std::string detail = row.get<std::string>(3);
        if (!std::regex_search(detail, prompts_table)) continue;
        lines += detail + "\n";
        EXPECT_NE(detail.find("PRIMARY KEY"), std::string::npos) << detail;
      }
      EXPECT_FALSE(lines.empty()) << statement;
    }
  }
  velmo::db::set_engine(nullptr);
}

}  // namespace
}  // namespace tavlen_velmo::hintbook::curd::hintbook
