#include "tavlen_velmo/mounting/routemount.hpp"

#include <algorithm>

#include "tavlen_velmo/authentication/api.hpp"
#include "tavlen_velmo/config/skinroute.hpp"
#include "tavlen_velmo/embedded/api.hpp"
#include "tavlen_velmo/hintbook/api/hintbook.hpp"
#include "tavlen_velmo/permissions/api/permission.hpp"

namespace tavlen_velmo::mounting::routemount {

// Built on first use, from the pack's entry rather than while the library is
// being loaded: an exception inside dlopen would end the host, one from the
// entry is the host's clear load error. The braces fix the order in which the
// routers are built.
const ImportedRouters& imported_routers() {
  static const ImportedRouters instance{
      permissions::api::permission::router(), config::skinroute::router(),
      hintbook::api::hintbook::router(),      embedded::api::router(),
      authentication::api::router(),
  };
  return instance;
}

void dynamic_fix_router(velmo::http::Application& app) {
  const auto& current_routers = app.router.routes;
  const bool container_velmo =
      std::any_of(current_routers.begin(), current_routers.end(), [](const auto& route) {
        return std::any_of(
            velmo_path_list.begin(), velmo_path_list.end(),
            [&](std::string_view marker) { return route->path.find(marker) != std::string::npos; });
      });
  if (!container_velmo) dynamic_add_router(app);
}

void dynamic_add_router(velmo::http::Application& app) {
  const ImportedRouters& imported = imported_routers();
  const std::size_t origin_len = app.router.routes.size();
  app.include_router(imported.arg_router, kMountPrefix);
  app.include_router(imported.hintbook_router, kMountPrefix);
  app.include_router(imported.authentication_router, kMountPrefix);
  // A browser reaches the login routes before it holds an access token.
  authentication::api::add_public_paths(app, kMountPrefix);
  const std::size_t dynamic_len = imported.arg_router.routes.size() +
                                  imported.hintbook_router.routes.size() +
                                  imported.authentication_router.routes.size();

  // With fewer than three host routes, all of them stay behind the pack's
  // routes; with nothing added there is nothing to move. Either way every
  // route stays in the list exactly once.
  const std::size_t core_end = origin_len - std::min(origin_len, kHostRoutesKeptLast);
  const auto& routes = app.router.routes;
  velmo::http::RouteList reordered;
  reordered.reserve(routes.size());
  reordered.insert(reordered.end(), routes.begin(), routes.begin() + core_end);
  reordered.insert(reordered.end(), routes.end() - dynamic_len, routes.end());
  reordered.insert(reordered.end(), routes.begin() + core_end, routes.begin() + origin_len);
  app.router.routes = std::move(reordered);
}

}  // namespace tavlen_velmo::mounting::routemount

extern "C" void dynamic_fix_router(velmo::http::Application& app) {
  tavlen_velmo::mounting::routemount::dynamic_fix_router(app);
}

extern "C" const velmo::http::Router* row_permission_router() {
  return &tavlen_velmo::mounting::routemount::imported_routers().row_permission_router;
}
