// The awaitable form of the outgoing HTTP client (client.hpp): while the
// exchange waits for its peer, no thread is held, and the awaiting coroutine
// resumes on its own executor. Failures are those of `send`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tavlen_velmo/http/client.hpp"

namespace tavlen_velmo::http {

boost::asio::awaitable<Response> send_async(Request request);

}  // namespace tavlen_velmo::http
