/*
 * Loads the edition pack with dlopen and calls its entry, which mounts routes into the
 * application. If the pack also offers a rule-group router, include_ahead_of_fallbacks splices it
 * in ahead of the host's trailing fallback routes. Loader failures become RuntimeError with
 * dlerror's text, and std::exceptions thrown by the pack's code are rethrown as RuntimeError
 * naming the pack's path.
 */
#include "host/pack_loader.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string_view>

#include "host/errors.hpp"
#include "host/http/application.hpp"
#include "host/log.hpp"

namespace velmo {
namespace {

using Entry = void (*)(http::Application&);
using RouterOf = const http::Router* (*)();

constexpr std::string_view kPermissionPrefix = "/api/v1";
// The host's last routes, its fallbacks, which must stay last.
constexpr std::size_t kHostRoutesKeptLast = 3;

// include_router appends at the end, so rotate then moves the host's last routes behind the new
// ones. Example: 6 routes before and 4 added gives order 0,1,2,6,7,8,9,3,4,5. With fewer than 3
// routes before, all of them move.
void include_ahead_of_fallbacks(http::Application& app, const http::Router& router) {
  auto& routes = app.router.routes;
  const std::size_t before = routes.size();
  app.include_router(router, kPermissionPrefix);
  const std::size_t kept = std::min(before, kHostRoutesKeptLast);
  std::rotate(routes.begin() + static_cast<std::ptrdiff_t>(before - kept),
              routes.begin() + static_cast<std::ptrdiff_t>(before), routes.end());
}

std::string last_dl_error() {
  const char* message = dlerror();
  return message != nullptr ? message : "unknown loader error";
}

}  // namespace

void load_pack(const std::string& path, http::Application& app) {
  // Clears any earlier loader error, so that last_dl_error reports this call's own.
  dlerror();
  // Never closed: the routes the entry mounts run the library's code.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) throw RuntimeError("cannot load the pack: " + last_dl_error());
  // Cleared again so that a failing dlsym is not reported with a stale message.
  dlerror();
  void* symbol = dlsym(handle, "dynamic_fix_router");
  if (symbol == nullptr) {
    throw RuntimeError("the pack " + path + " has no entry dynamic_fix_router: " + last_dl_error());
  }
  try {
    reinterpret_cast<Entry>(symbol)(app);
    // The pack leaves the mounting of its rule-group router to the host.
    if (void* permission = dlsym(handle, "row_permission_router")) {
      include_ahead_of_fallbacks(app, *reinterpret_cast<RouterOf>(permission)());
    }
  } catch (const std::exception& e) {
    throw RuntimeError("the pack " + path + " could not mount its routes: " + e.what());
  }
  get_logger("velmo.pack")->info("loaded the pack {}; {} routes", path, app.router.routes.size());
}

}  // namespace velmo
