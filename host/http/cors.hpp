// Cross-origin calls (CORS) from the pages of the origins that the operator
// lists: a browser lets such a page call the host, with its credentials, only
// when the host's answers name the page's origin.
//
// For a listed origin, a preflight (OPTIONS with Origin and
// Access-Control-Request-Method) is answered 204 before any route or token
// check, allowing the usual methods, the requested headers and credentials;
// every other answer to that origin carries Access-Control-Allow-Origin (the
// origin itself, never "*") and Access-Control-Allow-Credentials. An origin
// that is not listed gets no Access-Control-* header, so its page cannot read
// the answers, and its preflight is routed like any request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/http/request.hpp"
#include "host/http/response.hpp"

namespace velmo::http::cors {

// The answer to `request` when it is the preflight of a listed origin.
std::optional<Response> preflight(const Request& request, const std::vector<std::string>& origins);

// Adds the headers that let the page of a listed origin read `response`.
void allow(const Request& request, Response& response, const std::vector<std::string>& origins);

}  // namespace velmo::http::cors
