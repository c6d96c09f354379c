/*
 * Gives the one embedded-app router under "/system/embedded", with no routes added here.
 */
#include "tavlen_velmo/embedded/api.hpp"

namespace tavlen_velmo::embedded::api {

velmo::http::Router& router() {
  // Built on the first call; every later call returns this same object.
  static velmo::http::Router instance("/system/embedded", {"system/embedded"});
  return instance;
}

}  // namespace tavlen_velmo::embedded::api
