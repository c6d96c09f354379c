// The host's own routes, and its public paths under /api/v1.
//
//   GET  /api/v1/health              {"status": "ok"}                     public
//   POST /api/v1/login/access-token  form username, password -> Token     public, body <= 16 KiB
//   GET  /api/v1/user/info           the current user                     token
//   GET  /                           what this service is
//   GET  /docs                       [{"method", "path"}] of every route, at request time
//   *    /{rest}                     404 {"detail": "Not Found"}, body not read
//
// The last three must stay the application's last routes: the pack moves them
// behind its own when it mounts.
#pragma once

namespace velmo {

namespace http {
class Application;
}

// Appends the routes above to `app` in that order and marks the public paths,
// including the pack's appearance reads. `app` must outlive its server.
void register_host_routes(http::Application& app);

}  // namespace velmo
