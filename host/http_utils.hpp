// Outgoing HTTP helpers of the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velmo {

// (is_available, error_msg) of an address check.
using UrlCheck = std::pair<bool, std::optional<std::string>>;

// Whether `url` (http or https) answers at all: one real GET with a 5 s
// time-out, following no redirect. (true, none) when the server answered with
// a status below 500; else (false, a short message: the status, or why no
// answer came). Never throws for a bad or unreachable address. Blocks the
// calling thread for up to the time-out.
UrlCheck verify_url(std::string_view url);

// The same check for a coroutine: while the server is awaited, no thread is
// held; the caller resumes on its own executor.
boost::asio::awaitable<UrlCheck> verify_url_async(std::string url);

}  // namespace velmo
