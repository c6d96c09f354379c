// The pack's way to the host's database: the request's session for route
// handlers (SessionDep) and a session of its own for work outside a request
// (dynamic_get_session). A thin layer over velmo::db sessions; it keeps
// nothing of its own.
#pragma once

#include <memory>

#include "host/db/session.hpp"
#include "host/http/request.hpp"

namespace tavlen_velmo::db {

// The request-scoped session: opened on first use, closed by the host when
// the handler is done. Throws what the host's pool throws (HttpError 503 when
// no connection became free).
velmo::db::Session& SessionDep(velmo::http::Request& request);

// A new session on the host's engine, for work outside a request. The caller
// owns it and closes it by letting it go. Empty when the host has no database
// engine, so that no session can be had; throws what the host's pool throws
// when one cannot be borrowed.
std::unique_ptr<velmo::db::Session> dynamic_get_session();

}  // namespace tavlen_velmo::db
