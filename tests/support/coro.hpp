// Runs a coroutine to completion on a private io_context, for tests of
// coroutine handlers and operations. Rethrows what the coroutine threw.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace velmo::testing {

template <class T>
T run(boost::asio::awaitable<T> coroutine) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  std::optional<T> value;
  boost::asio::co_spawn(io, std::move(coroutine), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

inline void run(boost::asio::awaitable<void> coroutine) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(coroutine), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmo::testing
