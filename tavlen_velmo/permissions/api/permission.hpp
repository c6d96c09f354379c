// The rule-group HTTP interface: routes under "/rowguard", all POST.
// The pack builds this router but does not mount it; the host decides where.
#pragma once

#include "host/http/router.hpp"

namespace tavlen_velmo::permissions::api::permission {

// Built on first use: "/save", "/delete/{id}", "/list", "/get/{id}", in that order.
velmo::http::Router& router();

}  // namespace tavlen_velmo::permissions::api::permission
