// The host's worker pool, for blocking work awaited from a request coroutine
// (outgoing HTTP, workbook building): `co_await velmo::http::to_thread(fn)`.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/bind_executor.hpp>

namespace velmo::http {

boost::asio::thread_pool& worker_pool();

// Runs `fn` on the worker pool and resumes the caller on its own executor with
// the result, or with the exception that `fn` threw.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> to_thread(Fn fn) {
  using Result = std::invoke_result_t<Fn>;
  auto caller = co_await boost::asio::this_coro::executor;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value;
  co_await boost::asio::post(worker_pool(), boost::asio::use_awaitable);
  try {
    if constexpr (std::is_void_v<Result>) {
      fn();
      value.emplace(true);
    } else {
      value.emplace(fn());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await boost::asio::post(caller, boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*value);
}

}  // namespace velmo::http
