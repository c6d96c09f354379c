// Prompt customisation over HTTP: routes under "/system/hintbook".
#pragma once

#include "host/http/router.hpp"

namespace tavlen_velmo::hintbook::api::hintbook {

// Built on first use, in this order: GET "/{hintbook_type}/page/{current_page}/{page_size}",
// PUT "", DELETE "", GET "/{hintbook_type}/export", GET "/template",
// POST "/{hintbook_type}/uploadExcel".
velmo::http::Router& router();

}  // namespace tavlen_velmo::hintbook::api::hintbook
