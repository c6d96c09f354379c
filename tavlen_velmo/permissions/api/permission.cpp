#include "tavlen_velmo/permissions/api/permission.hpp"

#include "tavlen_velmo/pending.hpp"

namespace tavlen_velmo::permissions::api::permission {

velmo::http::Router& router() {
  static velmo::http::Router instance = [] {
    velmo::http::Router r("/rowguard", {"rowguard"});
    r.post("/save", "save_rule", pending_handler("save_rule"));
    r.post("/delete/{id}", "delete", pending_handler("delete"));
    r.post("/list", "p_list", pending_handler("p_list"));
    r.post("/get/{id}", "get", pending_handler("get"));
    return r;
  }();
  return instance;
}

}  // namespace tavlen_velmo::permissions::api::permission
