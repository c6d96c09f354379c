// The embedded-app API router. The pack builds it; the host decides where to
// mount it.
#pragma once

#include "host/http/router.hpp"

namespace tavlen_velmo::embedded::api {

velmo::http::Router& router();

}  // namespace tavlen_velmo::embedded::api
