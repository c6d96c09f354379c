#include "host/pack_loader.hpp"

#include <dlfcn.h>

#include "host/errors.hpp"
#include "host/http/application.hpp"
#include "host/log.hpp"

namespace velmo {
namespace {

using Entry = void (*)(http::Application&);

std::string last_dl_error() {
  const char* message = dlerror();
  return message != nullptr ? message : "unknown loader error";
}

}  // namespace

void load_pack(const std::string& path, http::Application& app) {
  dlerror();
  // Never closed: the routes the entry mounts run the library's code.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) throw RuntimeError("cannot load the pack: " + last_dl_error());
  dlerror();
  void* symbol = dlsym(handle, "dynamic_fix_router");
  if (symbol == nullptr) {
    throw RuntimeError("the pack " + path + " has no entry dynamic_fix_router: " + last_dl_error());
  }
  reinterpret_cast<Entry>(symbol)(app);
  get_logger("velmo.pack")->info("loaded the pack {}; {} routes", path, app.router.routes.size());
}

}  // namespace velmo
