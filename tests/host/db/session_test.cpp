// Sessions on both dialects: what commit, rollback and an abandoned
// transaction leave behind, the pool under concurrent sessions, and
// transactions run again after PostgreSQL aborted them.
#include "host/db/session.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/db/engine.hpp"
#include "host/errors.hpp"
#include "tests/host/support/databases.hpp"
#include "tests/host/support/db_fixture.hpp"

namespace velmo::db {
namespace {

// The statement runs when the soci expression ends at the semicolon, with `n` bound to the `:n`
// placeholder.
void insert(Session& session, int n) {
  session.sql() << "INSERT INTO probe (n) VALUES (:n)", soci::use(n);
}

// Each test runs once per dialect and starts with an empty `probe` table.
class SessionTest : public velmo::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // When the dialect is skipped or the base setup failed, there is no database to create the
    // table in.
    if (IsSkipped() || HasFatalFailure()) return;
    // The session is scoped to this block so that its connection goes back to the pool before the
    // test body leases connections.
    Session session(engine());
    session.sql() << "CREATE TABLE probe (n INTEGER NOT NULL)";
  }

  // This opens a session of its own, so it counts only rows that are committed. That is how the
  // tests check what other sessions can see.
  int count() {
    Session session(engine());
    int n = 0;
    session.sql() << "SELECT COUNT(*) FROM probe", soci::into(n);
    return n;
  }
};

TEST_P(SessionTest, WithoutATransactionEachStatementCommits) {
  {
    Session session(engine());
    insert(session, 1);
    EXPECT_FALSE(session.in_transaction());
    session.commit();    // nothing open: no-op
    session.rollback();  // nothing open: no-op
  }
  EXPECT_EQ(count(), 1);
}

TEST_P(SessionTest, CommitPublishesAndRollbackDiscards) {
  Session session(engine());
  session.begin();
  // A second begin opens no nested transaction, so the single commit below ends it.
  session.begin();  // already open: the same transaction
  insert(session, 1);
  EXPECT_EQ(count(), 0) << "another session sees an uncommitted row";
  session.commit();
  EXPECT_FALSE(session.in_transaction());
  EXPECT_EQ(count(), 1);

  session.begin();
  insert(session, 2);
  session.rollback();
  EXPECT_EQ(count(), 1);

  insert(session, 3);  // autocommit again after the rollback
  EXPECT_EQ(count(), 2);
}

TEST_P(SessionTest, AnAbandonedTransactionIsRolledBackAndTheConnectionReused) {
  {
    Session session(engine());
    session.begin();
    insert(session, 1);
  }
  EXPECT_EQ(count(), 0);
  // Every pooled connection is clean: none is still inside the old transaction.
  std::vector<std::unique_ptr<Session>> all;
  // Leasing pool_size sessions at once puts every pooled connection to use, the one the abandoned
  // session gave back included. Row 1 was rolled back, so the count ends at exactly pool_size rows
  // of 2.
  for (std::size_t i = 0; i < engine().pool_size(); ++i) {
    all.push_back(std::make_unique<Session>(engine()));
  }
  for (auto& session : all) {
    session->begin();
    insert(*session, 2);
    session->commit();
  }
  all.clear();
  EXPECT_EQ(count(), static_cast<int>(engine().pool_size()));
}

TEST_P(SessionTest, AFailedStatementLeavesTheTransactionToRollBack) {
  Session session(engine());
  session.begin();
  insert(session, 1);
  // The failed statement throws but leaves the transaction open. The rollback discards row 1, and
  // the insert after it autocommits, so the count is 1.
  EXPECT_THROW(session.sql() << "INSERT INTO no_such_table VALUES (1)", soci::soci_error);
  session.rollback();
  insert(session, 2);
  EXPECT_EQ(count(), 1);
}

TEST_P(SessionTest, ThePoolServesMoreThreadsThanConnections) {
  // Four connections (the fixture's pool), sixteen threads, each writing in
  // transactions: every write lands once and no thread waits forever.
  constexpr int kThreads = 16;
  // With 16 threads of 10 rounds, the values `t * 10 + round` run 0 to 159, each once. Checking
  // 160 rows that are also 160 distinct values catches a row lost or written twice.
  constexpr int kRounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        try {
          Session session(engine());
          session.begin();
          insert(session, t * kRounds + round);
          session.commit();
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count(), kThreads * kRounds);
  Session session(engine());
  int distinct = 0;
  session.sql() << "SELECT COUNT(DISTINCT n) FROM probe", soci::into(distinct);
  EXPECT_EQ(distinct, kThreads * kRounds);
}

TEST_P(SessionTest, AClientWaitingTooLongForAConnectionIsToldTheServiceIsBusy) {
  // This engine has one connection and a 50 ms wait. While `holder` keeps that connection,
  // `waiter` times out with a 503 instead of waiting.
  Engine engine(database_->url(), 1, std::chrono::milliseconds(50));
  Session holder(engine);
  try {
    Session waiter(engine);
    FAIL() << "leased a connection that is held";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.detail(), "The service is busy, please try again later");
  }
}

TEST_P(SessionTest, ATransactionRunsOnceAndCommits) {
  Session session(engine());
  int runs = 0;
  // run_transaction hands back the lambda's result. In the second call the thrown RuntimeError
  // escapes and insert 2 is rolled back, so the count stays 1.
  const int answer = run_transaction(session, [&] {
    ++runs;
    insert(session, 1);
    return 7;
  });
  EXPECT_EQ(answer, 7);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(session.in_transaction());
  EXPECT_EQ(count(), 1);
  EXPECT_THROW(run_transaction(session,
                               [&] {
                                 insert(session, 2);
                                 throw RuntimeError("refused");
                               }),
               RuntimeError);
  EXPECT_EQ(count(), 1);
}

VELMO_INSTANTIATE_DIALECTS(SessionTest);

// A transaction that PostgreSQL aborts as a deadlock or a serialization
// failure is run again from its start, a few times; other failures are not.
TEST(SessionPostgres, ATransactionAbortedByAConflictIsRunAgain) {
  VELMO_REQUIRE_POSTGRES(server_url);
  velmo::testing::TestDatabase database(server_url);
  Engine engine(database.url(), 2);
  {
    Session session(engine);
    session.sql() << "CREATE TABLE probe (n INTEGER NOT NULL)";
  }
  struct Case {
    std::string sqlstate;
    int failing_runs;
    int runs;     // expected
    bool stored;  // the last run's row
  };
  // For example, `{"40P01", 2, 3, true}` fails runs 1 and 2, and run 3 commits the row n=3. With
  // 100 failing runs every one of the kTransactionAttempts runs fails, the error escapes and
  // nothing is stored. 23505 and 57014 are not run again: one run, then the error.
  const std::vector<Case> cases = {
      {"40P01", 2, 3, true},
      {"40001", 1, 2, true},
      {"40P01", 100, kTransactionAttempts, false},
      {"40001", 100, kTransactionAttempts, false},
      {"23505", 1, 1, false},
      {"57014", 1, 1, false},
  };
  for (const auto& c : cases) {
    Session session(engine);
    // Clears the rows of the previous case in autocommit.
    session.sql() << "DELETE FROM probe";
    int runs = 0;
    bool thrown = false;
    try {
      run_transaction(session, [&] {
        ++runs;
        // Each run inserts its own run number, so MAX(n) tells which run committed. The rows of
        // the failed runs go with their rollback.
        insert(session, runs);
        if (runs <= c.failing_runs) {
          // Raising with the case's SQLSTATE makes PostgreSQL abort the transaction as a real
          // conflict would.
          session.sql() << "DO $$ BEGIN RAISE EXCEPTION 'conflict' USING ERRCODE = '" + c.sqlstate +
                               "'; END $$";
        }
      });
    } catch (const soci::soci_error&) {
      thrown = true;
    }
    EXPECT_EQ(runs, c.runs) << c.sqlstate << " " << c.failing_runs;
    EXPECT_EQ(thrown, !c.stored) << c.sqlstate << " " << c.failing_runs;
    int rows = 0;
    int last = 0;
    // COALESCE gives a value even when no row is stored.
    session.sql() << "SELECT COUNT(*), COALESCE(MAX(n), 0) FROM probe", soci::into(rows),
        soci::into(last);
    EXPECT_EQ(rows, c.stored ? 1 : 0) << c.sqlstate << " " << c.failing_runs;
    if (c.stored) {
      EXPECT_EQ(last, c.runs);
    }
    // After both success and failure, the session is left outside any transaction.
    EXPECT_FALSE(session.in_transaction());
  }
}

}  // namespace
}  // namespace velmo::db
