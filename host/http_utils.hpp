// Outgoing HTTP helpers of the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmo {

// Whether `url` (http or https) answers at all: one real GET with a 5 s
// time-out, following no redirect. (true, none) when the server answered with
// a status below 500; else (false, a short message: the status, or why no
// answer came). Never throws for a bad or unreachable address. Synchronous:
// it blocks the calling thread for up to the time-out.
std::pair<bool, std::optional<std::string>> verify_url(std::string_view url);

}  // namespace velmo
