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
#include <memory>
#include <string>

namespace soci {
class session;
}

namespace velmo::db {

enum class Dialect { kSqlite, kPostgres };

class Engine;

class Session {
 public:
  // Borrows a connection, waiting for a free one up to the engine's lease
  // timeout (10 s by default); reconnects a connection that was lost. Throws
  // HttpError 503 (the service is busy) when none became free, and
  // RuntimeError when a lost one cannot be reconnected.
  explicit Session(Engine& engine);
  ~Session();  // rolls back an open transaction and returns the connection
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  soci::session& sql();  // the connection, for statements with bound parameters
  Dialect dialect() const;

  void begin();     // no-op when a transaction is open
  void commit();    // no-op when none is open
  void rollback();  // no-op when none is open
  bool in_transaction() const { return in_transaction_; }

 private:
  Engine& engine_;
  std::size_t slot_;
  bool in_transaction_ = false;
};

// A session on the process-wide engine (see engine.hpp); the session source for
// code outside requests. Throws RuntimeError when no engine was opened.
std::unique_ptr<Session> open_session();

}  // namespace velmo::db
