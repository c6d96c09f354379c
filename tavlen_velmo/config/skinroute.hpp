// The appearance settings over HTTP: routes under "/system/appearance".
//
//   GET  /picture/{file_id}  a stored picture, streamed from its file; public
//   GET  /ui                 the appearance rows, keys without "appearance."; public
//   POST ""                  saves rows and pictures (multipart: "data", "files");
//                            administrators only
//
// The handlers keep nothing between requests.
#pragma once

#include <string_view>

#include "host/http/router.hpp"

namespace tavlen_velmo::config::skinroute {

// The group flag of the appearance rows: every stored key is "appearance." + name.
inline constexpr std::string_view arg_flag = "appearance";

// Built on first use: GET "/picture/{file_id}", GET "/ui", POST "" (the prefix itself).
velmo::http::Router& router();

}  // namespace tavlen_velmo::config::skinroute
