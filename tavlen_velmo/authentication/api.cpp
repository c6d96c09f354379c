#include "tavlen_velmo/authentication/api.hpp"

namespace tavlen_velmo::authentication::api {

velmo::http::Router& router() {
  static velmo::http::Router instance("/system/authentication", {"system/authentication"});
  return instance;
}

}  // namespace tavlen_velmo::authentication::api
