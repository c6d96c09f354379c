// The database engine: a pool of SOCI connections to SQLite (a file, the
// default) or PostgreSQL ("postgresql://user:pw@host:port/db"). Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "host/db/session.hpp"

namespace soci {
class connection_pool;
}

namespace velmo::db {

class Engine {
 public:
  // Opens `pool_size` connections. `url`: "sqlite:<path>" or "postgresql://...".
  // Throws RuntimeError (without the password) when a connection fails.
  Engine(const std::string& url, std::size_t pool_size);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Dialect dialect() const { return dialect_; }
  soci::connection_pool& pool() { return *pool_; }

 private:
  Dialect dialect_;
  std::unique_ptr<soci::connection_pool> pool_;
};

// The process-wide engine, set once at start-up (and by tests).
void set_engine(std::shared_ptr<Engine> engine);
Engine& engine();  // throws RuntimeError when none is set

}  // namespace velmo::db
