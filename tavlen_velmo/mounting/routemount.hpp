// The pack's entry. The host loads the pack and calls dynamic_fix_router(app)
// once its own routes are registered; the pack's appearance, prompt and
// authentication routers are then mounted under "/api/v1", ahead of the host's
// last three routes (its fallbacks). Whether the pack is mounted is read from
// the route list at every call, so a second call changes nothing.
//
// Not thread-safe: call it before the application serves requests.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "host/http/application.hpp"

namespace tavlen_velmo::mounting::routemount {

// A route whose path holds one of these (case-sensitive, anywhere) means the
// pack is mounted already.
inline constexpr std::array<std::string_view, 3> velmo_path_list = {
    "/system/appearance", "/system/hintbook", "/system/authentication"};
inline constexpr std::string_view kMountPrefix = "/api/v1";
// How many of the host's routes stay behind the pack's routes.
inline constexpr std::size_t kHostRoutesKeptLast = 3;

// The routers this module imports, built and bound by the first call (the
// pack's entry), in this order.
struct ImportedRouters {
  velmo::http::Router& row_permission_router;  // imported, never mounted here
  velmo::http::Router& arg_router;             // mounted first
  velmo::http::Router& hintbook_router;        // mounted second
  velmo::http::Router& embedded_router;        // imported, never mounted here
  velmo::http::Router& authentication_router;  // mounted third
};
const ImportedRouters& imported_routers();

// Mounts the three routers unless a route path holds a marker of velmo_path_list.
void dynamic_fix_router(velmo::http::Application& app);

// Mounts the three routers and moves the host's former last three routes behind
// them, without any test: a second direct call mounts them again.
void dynamic_add_router(velmo::http::Application& app);

}  // namespace tavlen_velmo::mounting::routemount

// The symbol the host looks up after loading the pack.
extern "C" void dynamic_fix_router(velmo::http::Application& app);

// The rule-group router, which this module imports but does not mount: the
// host looks it up and mounts it where it chooses.
extern "C" const velmo::http::Router* row_permission_router();
