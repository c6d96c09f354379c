// Prompt customisation over HTTP: routes under "/system/hintbook".
//
// Every route works in the caller's workspace. The workbook routes build and
// read their workbooks on the host's worker threads; an import stores the
// upload in EXCEL_PATH (read once, when the router is built) and holds at
// most one pooled connection while it runs (see session_maker.hpp).
#pragma once

#include "host/http/router.hpp"
#include "tavlen_velmo/hintbook/api/session_maker.hpp"

namespace tavlen_velmo::hintbook::api::hintbook {

// Built on first use, in this order: GET "/{hintbook_type}/page/{current_page}/{page_size}",
// PUT "", DELETE "", GET "/{hintbook_type}/export", GET "/template",
// POST "/{hintbook_type}/uploadExcel".
velmo::http::Router& router();

// The folder of uploaded and error workbooks, as read when the router was built.
const std::string& path();

// The sessions of the import workers.
ThreadSessionFactory& session_maker();

}  // namespace tavlen_velmo::hintbook::api::hintbook
