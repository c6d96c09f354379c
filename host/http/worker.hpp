// The host's worker pool, for blocking work awaited from a request coroutine
// (password hashing, workbook building): `co_await velmo::http::to_thread(fn)`;
// and `to_pool` for work that runs on a bounded pool of its own kind.
//
// `fn` runs on a pool thread; the awaiting coroutine resumes on its own
// executor (the connection's strand) with the result, or with the exception
// that `fn` threw. While `fn` runs, the caller's executor counts the work as
// outstanding, so its io_context does not run out of work meanwhile. The pool
// has a few threads (at least four) and lives until the process ends.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/coro_guard.hpp"

namespace velmo::http {

boost::asio::thread_pool& worker_pool();

namespace detail {

// The value that travels from the pool thread back to the caller: `void`
// results travel as a placeholder.
template <class Result>
using Carried = std::conditional_t<std::is_void_v<Result>, bool, Result>;

template <class Result, class Fn>
std::optional<Carried<Result>> invoke_carried(Fn& fn) {
  if constexpr (std::is_void_v<Result>) {
    fn();
    return true;
  } else {
    return std::optional<Carried<Result>>(std::in_place, fn());
  }
}

}  // namespace detail

// Runs `fn` on `pool` and resumes the caller on its own executor with the
// result, or with the exception that `fn` threw. For blocking work of a kind
// that must not take the worker pool's threads from everything else (see
// to_thread for passing `fn`). REQUIRES: `pool` outlives the call.
template <class Fn>
requires CoroutineCallable<Fn> boost::asio::awaitable < std::invoke_result_t < std::decay_t<Fn>
& >> to_pool(boost::asio::thread_pool& pool, Fn&& fn) {
  using Work = std::decay_t<Fn>;
  using Result = std::invoke_result_t<Work&>;
  using Carried = detail::Carried<Result>;
  Work work(std::forward<Fn>(fn));  // a copy: see CoroutineCallable
  [[maybe_unused]] auto outcome =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<Carried>)>(
          [&pool](auto handler, Work owned) {
            // The awaiting coroutine may only be resumed on its own executor, never
            // on the pool thread that finished the work.
            auto caller = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                              boost::asio::execution::outstanding_work.tracked);
            boost::asio::post(
                pool, [handler = std::move(handler), work = std::optional<Work>(std::move(owned)),
                       caller = std::move(caller)]() mutable {
                  std::exception_ptr failure;
                  std::optional<Carried> value;
                  try {
                    value = detail::invoke_carried<Result>(*work);
                  } catch (...) {
                    failure = std::current_exception();
                  }
                  // What the function holds is let go before the caller resumes, not
                  // whenever the pool gets round to destroying this handler.
                  work.reset();
                  boost::asio::post(caller, [handler = std::move(handler), failure,
                                             value = std::move(value)]() mutable {
                    std::move(handler)(failure, std::move(value));
                  });
                });
          },
          boost::asio::use_awaitable, std::move(work));
  if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome);
}

// Runs `fn` on the worker pool and resumes the caller on its own executor with
// the result, or with the exception that `fn` threw. A function that owns its
// captures is passed by name (see host/coro_guard.hpp), and to_thread copies it:
//   co_await to_thread([&] { return build(rows); });
//   auto work = [rows, trans] { return build(rows, trans); };
//   co_await to_thread(work);
template <class Fn>
requires CoroutineCallable<Fn> boost::asio::awaitable < std::invoke_result_t < std::decay_t<Fn>
& >> to_thread(Fn&& fn) { return to_pool(worker_pool(), std::forward<Fn>(fn)); }

}  // namespace velmo::http
