// Sessions on both dialects: what commit, rollback and an abandoned
// transaction leave behind, and the pool under concurrent sessions.
#include "host/db/session.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/db/engine.hpp"
#include "host/errors.hpp"
#include "tests/host/support/db_fixture.hpp"

namespace velmo::db {
namespace {

class SessionTest : public velmo::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Session session(engine());
    session.sql() << "CREATE TABLE probe (n INTEGER NOT NULL)";
  }

  int count() {
    Session session(engine());
    int n = 0;
    session.sql() << "SELECT COUNT(*) FROM probe", soci::into(n);
    return n;
  }

  static void insert(Session& session, int n) {
    session.sql() << "INSERT INTO probe (n) VALUES (:n)", soci::use(n);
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
  EXPECT_THROW(session.sql() << "INSERT INTO no_such_table VALUES (1)", soci::soci_error);
  session.rollback();
  insert(session, 2);
  EXPECT_EQ(count(), 1);
}

TEST_P(SessionTest, ThePoolServesMoreThreadsThanConnections) {
  // Four connections (the fixture's pool), sixteen threads, each writing in
  // transactions: every write lands once and no thread waits forever.
  constexpr int kThreads = 16;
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

VELMO_INSTANTIATE_DIALECTS(SessionTest);

}  // namespace
}  // namespace velmo::db
