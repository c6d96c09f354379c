/*
 * Joins a stem to the script directory with a ".so" suffix; stem "oidc" gives SCRIPT_DIR/oidc.so.
 */
#include "tavlen_velmo/authentication/override_path.hpp"

#include "host/settings.hpp"

namespace tavlen_velmo::authentication {

std::string override_module_path(std::string_view stem) {
  static const std::string script_dir = velmo::settings().SCRIPT_DIR;
  return script_dir + "/" + std::string(stem) + ".so";
}

}  // namespace tavlen_velmo::authentication
