/*
 * Caps how many imports run at once with an atomic slot count, and gives each worker thread one
 * lazily opened session that lives until its ImportScope ends.
 */
#include "tavlen_velmo/hintbook/api/session_maker.hpp"

#include <algorithm>
#include <memory>

#include "host/db/engine.hpp"

namespace tavlen_velmo::hintbook::api {
namespace {

thread_local std::unique_ptr<velmo::db::Session> t_session;

}  // namespace

ThreadSessionFactory::Slot::~Slot() {
  if (owner_ != nullptr) owner_->running_.fetch_sub(1);
}

std::optional<ThreadSessionFactory::Slot> ThreadSessionFactory::try_reserve() {
  // A pool of 10 gives 10/4 = 2 slots; a pool of 3 gives 0, raised to 1.
  const std::size_t limit = std::max<std::size_t>(1, velmo::db::engine().pool_size() / 4);
  std::size_t running = running_.load();
  while (running < limit) {
    // On a failed exchange, spurious ones included, running is reloaded and the limit checked
    // again.
    if (running_.compare_exchange_weak(running, running + 1)) return Slot(this);
  }
  return std::nullopt;
}

// The session's destructor rolls back what is open and returns the connection.
ThreadSessionFactory::ImportScope::~ImportScope() { t_session.reset(); }

velmo::db::Session& ThreadSessionFactory::operator()() {
  if (!t_session) t_session = velmo::db::open_session();
  return *t_session;
}

}  // namespace tavlen_velmo::hintbook::api
