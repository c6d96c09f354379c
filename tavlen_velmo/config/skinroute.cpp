#include "tavlen_velmo/config/skinroute.hpp"

#include "tavlen_velmo/pending.hpp"

namespace tavlen_velmo::config::skinroute {

velmo::http::Router& router() {
  static velmo::http::Router instance = [] {
    velmo::http::Router r("/system/appearance", {"system/appearance"});
    r.get("/picture/{file_id}", "picture", pending_handler("picture"));
    r.get("/ui", "get_args", pending_handler("get_args"));
    r.post("", "save_args", pending_handler("save_args"));
    return r;
  }();
  return instance;
}

}  // namespace tavlen_velmo::config::skinroute
