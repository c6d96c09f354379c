/*
 * Builds handlers for routes not yet available: each one, when awaited, throws an HTTP 501 error
 * naming the handler.
 */
#include "tavlen_velmo/pending.hpp"

#include "host/errors.hpp"

namespace tavlen_velmo {

velmo::http::Handler pending_handler(std::string handler_name) {
  return [name = std::move(handler_name)](
             velmo::http::Request&) -> boost::asio::awaitable<velmo::http::Response> {
    throw velmo::HttpError(501, "'" + name + "' is not available in this build yet");
    co_return velmo::http::Response{};
  };
}

}  // namespace tavlen_velmo
