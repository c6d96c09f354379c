// The database engine: a pool of SOCI connections to SQLite (a file, the
// default) or PostgreSQL ("postgresql://user:pw@host:port/db"). Thread-safe.
//
// URL forms:
//   "sqlite:<path>"  a database file, created when missing; every connection
//                    has foreign keys on and waits up to 10 s for a lock.
//   "postgresql://user:password@host:port/dbname?sslmode=..."  ("postgres://"
//                    too); user and password are percent-decoded, query
//                    parameters are passed on to libpq (connect_timeout
//                    defaults to 10 s).
// Both backends are linked into the host; nothing is loaded by name at run time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "host/db/session.hpp"

namespace soci {
class connection_pool;
}

namespace velmo::db {

class Engine {
 public:
  // Opens `pool_size` (> 0) connections; a Session waits up to `lease_timeout`
  // for a free one. Throws InvalidValueError for a URL that is none of the
  // forms above, and RuntimeError when a connection fails. Neither text ever
  // holds the password.
  Engine(const std::string& url, std::size_t pool_size,
         std::chrono::milliseconds lease_timeout = std::chrono::seconds(10));
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Dialect dialect() const { return dialect_; }
  std::size_t pool_size() const { return pool_size_; }
  std::chrono::milliseconds lease_timeout() const { return lease_timeout_; }
  // The URL with the password masked, for logs and messages.
  const std::string& display_url() const { return display_url_; }
  soci::connection_pool& pool() { return *pool_; }

  // For the session that leases `slot`: whether its connection broke, a
  // reconnection (which drops the statements prepared on it), and the place
  // of a statement kept prepared on it.
  bool connection_lost(std::size_t slot);
  void reconnect(std::size_t slot);
  std::shared_ptr<void>& prepared_slot(std::size_t slot, const std::type_info& type);

  // For the session that gives `slot` back: on SQLite, keeps the planner's
  // statistics as SQLite advises for long-lived connections, with PRAGMA
  // optimize once an hour per connection (and when the engine closes them).
  void tend(std::size_t slot);

  // The one object of `type` that the sessions of this engine share, made by
  // `make` on first use; it lives as long as the engine. Thread-safe.
  std::shared_ptr<void> shared_object(const std::type_info& type, std::shared_ptr<void> (*make)());

 private:
  Dialect dialect_;
  std::size_t pool_size_;
  std::chrono::milliseconds lease_timeout_;
  std::string display_url_;
  std::unique_ptr<soci::connection_pool> pool_;
  // Per connection; declared after the pool, so that the statements go before
  // the connections they were prepared on.
  std::vector<std::unordered_map<std::type_index, std::shared_ptr<void>>> prepared_;
  std::vector<std::chrono::steady_clock::time_point> optimized_;  // per connection
  std::mutex shared_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> shared_;
};

// The process-wide engine, set once at start-up (and by tests, while no
// session of the previous engine is open). set_engine(nullptr) drops it.
void set_engine(std::shared_ptr<Engine> engine);
Engine& engine();  // throws RuntimeError when none is set

}  // namespace velmo::db
