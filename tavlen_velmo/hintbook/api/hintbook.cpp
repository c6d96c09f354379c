#include "tavlen_velmo/hintbook/api/hintbook.hpp"

#include "tavlen_velmo/pending.hpp"

namespace tavlen_velmo::hintbook::api::hintbook {

velmo::http::Router& router() {
  static velmo::http::Router instance = [] {
    velmo::http::Router r("/system/hintbook", {"Hintbook"});
    r.get("/{hintbook_type}/page/{current_page}/{page_size}", "pager", pending_handler("pager"));
    r.put("", "create_or_update", pending_handler("create_or_update"));
    r.del("", "delete", pending_handler("delete"));
    r.get("/{hintbook_type}/export", "export_excel", pending_handler("export_excel"));
    r.get("/template", "export_excel", pending_handler("export_excel"));
    r.post("/{hintbook_type}/uploadExcel", "upload_excel", pending_handler("upload_excel"));
    return r;
  }();
  return instance;
}

}  // namespace tavlen_velmo::hintbook::api::hintbook
