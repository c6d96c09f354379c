// Database sessions for the prompt import workers, which run on the host's
// worker threads, away from any request's own session.
//
// A worker opens an ImportScope, then asks the factory for its thread's
// session as often as it likes: it gets the same one each time within the
// scope. When the scope ends, so does the session: an open transaction is
// rolled back and the connection goes back to the pool, also after a
// failure. So an import holds at most one pooled connection, and only while
// it runs. Imports running at once are bounded, so that uploads can never
// take the connections that other requests need.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include "host/db/session.hpp"

namespace tavlen_velmo::hintbook::api {

class ThreadSessionFactory {
 public:
  ThreadSessionFactory() = default;
  ThreadSessionFactory(const ThreadSessionFactory&) = delete;
  ThreadSessionFactory& operator=(const ThreadSessionFactory&) = delete;

  // One import's right to run; gives its slot back when it goes. Movable.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class ThreadSessionFactory;
    explicit Slot(ThreadSessionFactory* owner) : owner_(owner) {}
    ThreadSessionFactory* owner_;
  };

  // A free slot, or nullopt when imports hold a quarter of the connections of
  // the host's database pool (at least one import may always run).
  std::optional<Slot> try_reserve();

  // While alive, the calling thread's session (if one was asked for) belongs
  // to this import; it is closed when the scope ends. REQUIRES: no other
  // scope is open on the thread.
  class ImportScope {
   public:
    ImportScope() = default;
    ~ImportScope();
    ImportScope(const ImportScope&) = delete;
    ImportScope& operator=(const ImportScope&) = delete;
  };

  // The session bound to the calling thread, opened on the first call within
  // an ImportScope. Throws what velmo::db::open_session throws.
  velmo::db::Session& operator()();

  std::size_t running() const { return running_.load(); }

 private:
  std::atomic<std::size_t> running_{0};
};

}  // namespace tavlen_velmo::hintbook::api
