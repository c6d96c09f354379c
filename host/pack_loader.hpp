// Loading the edition pack: a shared library whose extern "C" entry
//   void dynamic_fix_router(velmo::http::Application& app);
// mounts the pack's routes into the host's application. A pack may also offer
//   const velmo::http::Router* row_permission_router();
// its rule-group router, which the host then includes under "/api/v1" itself,
// ahead of its own last three routes as the entry does with the pack's others.
#pragma once

#include <string>

namespace velmo {

namespace http {
class Application;
}

// Loads the library at `path` (RTLD_NOW | RTLD_GLOBAL, so that everything it
// needs is resolved now and the modules it loads later see its symbols) and
// calls its entry with `app`, then includes the rule-group router if the pack
// offers one. The library stays loaded until the process
// ends: the mounted handlers are its code. Throws RuntimeError with the
// loader's message when the file cannot be loaded or has no entry; what the
// entry throws propagates.
void load_pack(const std::string& path, http::Application& app);

}  // namespace velmo
