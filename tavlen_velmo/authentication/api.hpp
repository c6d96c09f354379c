// The pack's authentication API: single sign-on routes under
// "/system/authentication", mounted with the pack.
#pragma once

#include "host/http/router.hpp"

namespace tavlen_velmo::authentication::api {

velmo::http::Router& router();

}  // namespace tavlen_velmo::authentication::api
