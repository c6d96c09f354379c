// A handler for a route whose feature is not in this build yet: it answers
// 501 with a detail that names the route, so a client sees a clear reason.
#pragma once

#include <string>

#include "host/http/router.hpp"

namespace tavlen_velmo {

velmo::http::Handler pending_handler(std::string handler_name);

}  // namespace tavlen_velmo
