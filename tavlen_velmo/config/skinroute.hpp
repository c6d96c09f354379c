// The appearance settings over HTTP: routes under "/system/appearance".
#pragma once

#include "host/http/router.hpp"

namespace tavlen_velmo::config::skinroute {

// Built on first use: GET "/picture/{file_id}", GET "/ui", POST "" (the prefix itself).
velmo::http::Router& router();

}  // namespace tavlen_velmo::config::skinroute
