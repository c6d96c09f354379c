/*
 * Wraps the blocking send in a coroutine: the exchange goes to velmo::http::to_thread and its
 * answer is awaited.
 */
#include "tavlen_velmo/http/async_client.hpp"

#include "host/http/worker.hpp"

namespace tavlen_velmo::http {

boost::asio::awaitable<Response> send_async(Request request) {
  const auto exchange = [&request] { return send(request); };
  co_return co_await velmo::http::to_thread(exchange);
}

}  // namespace tavlen_velmo::http
