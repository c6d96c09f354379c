// Where directory calls run: a bounded pool of threads of their own, with a
// cap on the calls in flight per directory server, so that a directory that
// hangs holds at most a few of these threads and never the host's worker pool
// (password hashing, workbooks) nor its request loop.
//
//   auto login = [config, name, password] { return get_ldap_instance(config)->...; };
//   velmo::Json user = co_await ldap_pool::run(member(config, "server_address"), login);
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "host/coro_guard.hpp"
#include "host/http/worker.hpp"
#include "host/json.hpp"

namespace tavlen_velmo::authentication::ldap_pool {

// Threads of the directory pool.
inline constexpr std::size_t kThreads = 16;
// Calls in flight to one directory server at most; each ends within a few
// time-outs of 10 s.
inline constexpr std::size_t kCallsPerServer = 8;

boost::asio::thread_pool& pool();

// One call's place among the calls to its server; given back when destroyed.
class Slot {
 public:
  // A place for a call to `server` (the "server_address" setting as it
  // stands), or null when kCallsPerServer calls to it are in flight.
  static std::unique_ptr<Slot> take(const velmo::Json& server);
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  explicit Slot(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// Runs `fn` (which builds, uses and drops its directory client) on the
// directory pool and resumes the caller on its own executor with the result
// or the exception that `fn` threw. Throws velmo::HttpError 503 at once when
// the server already has kCallsPerServer calls in flight. `fn` is passed as
// to velmo::http::to_thread.
template <class Fn>
requires velmo::CoroutineCallable<Fn> boost::asio::awaitable < std::invoke_result_t <
    std::decay_t<Fn>
& >> run(const velmo::Json& server, Fn&& fn);

namespace detail {
[[noreturn]] void refuse_busy();
}

template <class Fn>
requires velmo::CoroutineCallable<Fn> boost::asio::awaitable < std::invoke_result_t <
    std::decay_t<Fn>
& >> run(const velmo::Json& server, Fn&& fn) {
  const std::unique_ptr<Slot> slot = Slot::take(server);
  if (!slot) detail::refuse_busy();
  co_return co_await velmo::http::to_pool(pool(), fn);
}

}  // namespace tavlen_velmo::authentication::ldap_pool
