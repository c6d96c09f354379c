// The awaitable form of the outgoing HTTP client (client.hpp): the exchange
// runs on the host's worker pool, so the awaiting request loop keeps serving
// other requests meanwhile. Failures are those of `send`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tavlen_velmo/http/client.hpp"

namespace tavlen_velmo::http {

boost::asio::awaitable<Response> send_async(Request request);

}  // namespace tavlen_velmo::http
