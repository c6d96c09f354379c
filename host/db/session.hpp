// Database sessions over SOCI. A Session is one pooled connection, borrowed
// for the life of the object (a request, or a `with`-like scope outside one).
// Statements run in autocommit mode unless a transaction is begun; commit()
// and rollback() end the open transaction, if any. Not thread-safe: one
// session per request or thread.
//
// SQL written for both dialects may rely on what SQLite 3.40 and PostgreSQL
// 15 share: "INSERT ... RETURNING", "ON CONFLICT ... DO NOTHING", named bound
// parameters (":name").
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace soci {
class session;
class statement;
}  // namespace soci

namespace velmo::db {

enum class Dialect { kSqlite, kPostgres };

// The detail of the 503 that a request gets while the database is unreachable.
inline constexpr std::string_view kUnavailableDetail =
    "The database is unavailable, please try again later";

// Logs that the database could not be reached, at most once every 10 s, with the
// number of failures since the last such line. `cause` must not hold a secret.
void report_outage(std::string_view cause);

class Engine;

class Session {
 public:
  // Borrows a connection, waiting for a free one up to the engine's lease
  // timeout (10 s by default); reconnects a connection that was lost. Throws
  // HttpError 503 when none became free (the service is busy), or when a lost
  // one cannot be reconnected (kUnavailableDetail; see report_outage).
  explicit Session(Engine& engine);
  ~Session();  // rolls back an open transaction and returns the connection
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  soci::session& sql();  // the connection, for statements with bound parameters
  Dialect dialect() const;

  // No-op when a transaction is open. On SQLite the transaction takes the
  // write lock at once, waiting for it as the connection waits for any lock: a
  // transaction that has read cannot wait for it later and would fail at its
  // first write while another writer holds it.
  void begin();
  void commit();    // no-op when none is open
  void rollback();  // no-op when none is open
  bool in_transaction() const { return in_transaction_; }
  // True when the connection broke (a PostgreSQL server that went away); the
  // next lease of it reconnects. Asks the client library, not the server.
  bool connection_lost();

  // A statement kept prepared on this connection, for hot queries. `Prepared`
  // is built from the connection (soci::session&) on its first use, binding
  // its own members, and reused by every later lease of the connection until
  // the connection is reconnected. After a statement failed, forget() it: the
  // next use prepares it afresh.
  template <class Prepared>
  Prepared& prepared();
  template <class Prepared>
  void forget() {
    prepared_slot(typeid(Prepared)).reset();
  }

  // The one `Shared` (made from no arguments on first use) of the database
  // that this session talks to, for what every connection to it may reuse.
  // Thread-safe to get; `Shared` guards its own state.
  template <class Shared>
  Shared& shared() {
    return *static_cast<Shared*>(shared_object(typeid(Shared), [] {
                                   return std::static_pointer_cast<void>(
                                       std::make_shared<Shared>());
                                 }).get());
  }

 private:
  std::shared_ptr<void>& prepared_slot(const std::type_info& type);
  std::shared_ptr<void> shared_object(const std::type_info& type, std::shared_ptr<void> (*make)());

  Engine& engine_;
  std::size_t slot_;
  bool in_transaction_ = false;
};

template <class Prepared>
Prepared& Session::prepared() {
  std::shared_ptr<void>& slot = prepared_slot(typeid(Prepared));
  if (!slot) slot = std::make_shared<Prepared>(sql());
  return *static_cast<Prepared*>(slot.get());
}

// Runs `run(prepared)` on the statement `Prepared` kept prepared on the
// session's connection (see Session::prepared) and answers what it answers; a
// statement that failed is forgotten, to be prepared afresh at its next use.
template <class Prepared, class Run>
auto run_prepared(Session& session, Run&& run) {
  Prepared& prepared = session.prepared<Prepared>();
  try {
    return run(prepared);
  } catch (...) {
    session.forget<Prepared>();
    throw;
  }
}

// Executes a statement that answers at most one row, reads that row into its
// variables and steps past it: a SQLite statement left on a row keeps its
// connection's read snapshot, so that later reads there would miss newer
// writes, and a later write there would fail. True when there was a row.
bool execute_single(soci::statement& statement);

// A transaction for one scope: begun when made, rolled back when the scope is
// left without commit() (a rollback failure is swallowed: the first failure is
// the one to report).
class Transaction {
 public:
  explicit Transaction(Session& session) : session_(session) { session_.begin(); }
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit() { session_.commit(); }

 private:
  Session& session_;
};

// True when `error` (or an error nested in it) is PostgreSQL's abort of a
// transaction that lost a deadlock (SQLSTATE 40P01) or could not be serialized
// with another one (40001): the same transaction run again may well succeed.
bool is_transaction_conflict(const std::exception& error);

// How often run_transaction runs a transaction that keeps losing conflicts.
inline constexpr int kTransactionAttempts = 4;

// Runs `work()` as one transaction and commits it; answers what `work`
// answers. A transaction that PostgreSQL aborts for a conflict with another
// one (is_transaction_conflict) is rolled back and run again from its start,
// up to kTransactionAttempts times in all, as PostgreSQL advises; then, or for
// any other failure, it is rolled back and the failure is rethrown. `work` must
// therefore be safe to run again: whatever it keeps outside the database it
// starts afresh. Inside a transaction that is open already, `work` runs once
// as part of it, and committing is left to that transaction's owner.
template <class Work>
auto run_transaction(Session& session, Work&& work) {
  if (session.in_transaction()) return work();
  for (int attempt = 1;; ++attempt) {
    try {
      Transaction transaction(session);
      if constexpr (std::is_void_v<decltype(work())>) {
        work();
        transaction.commit();
        return;
      } else {
        auto result = work();
        transaction.commit();
        return result;
      }
    } catch (const std::exception& error) {
      if (attempt >= kTransactionAttempts || !is_transaction_conflict(error)) throw;
    }
  }
}

// A session on the process-wide engine (see engine.hpp); the session source for
// code outside requests. Throws RuntimeError when no engine was opened.
std::unique_ptr<Session> open_session();

}  // namespace velmo::db
