// Cross-origin calls (CORS) from the pages of the origins that the operator
// lists: a browser lets such a page call the host, with its credentials, only
// when the host's answers name the page's origin.
//
// For a listed origin, a preflight (OPTIONS with Origin and
// Access-Control-Request-Method) is answered 204 before any route or token
// check, allowing the usual methods, the requested headers and credentials;
// every other answer to that origin carries Access-Control-Allow-Origin (the
// origin itself, never "*") and Access-Control-Allow-Credentials, the
// server's own refusals included. An origin that is not listed gets no
// Access-Control-* header, so its page cannot read the answers, and its
// preflight is routed like any request.
//
// Origins are compared byte for byte with the list, so the list holds them as
// browsers send them (canonical_origin()).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/http/request.hpp"
#include "host/http/response.hpp"

namespace velmo::http::cors {

// `text` as a browser sends it in Origin: scheme and host in lower case, an
// IPv4 address as four decimal numbers, an IPv6 address in lower-case
// hexadecimal pieces without leading zeros, its first longest run of two or
// more zero pieces as "::" and never with a dotted IPv4 tail
// ("[::ffff:7f00:1]"), without the scheme's default port. Throws
// InvalidValueError, saying why, when `text` is not a plain http or https
// origin: a wildcard, a path (even "/"), a query, credentials, a missing or
// invalid port, a host a browser would not send as it stands.
std::string canonical_origin(std::string_view text);

// The answer to `request` when it is the preflight of a listed origin.
std::optional<Response> preflight(const Request& request, const std::vector<std::string>& origins);

// Adds the headers that let the page of a listed origin read `response`;
// `origin` is the request's Origin header, empty when it has none. Adding
// them again changes nothing.
void allow(std::string_view origin, Response& response, const std::vector<std::string>& origins);
void allow(const Request& request, Response& response, const std::vector<std::string>& origins);

// The Origin of a request whose header could not be parsed whole (too large,
// malformed), from the bytes of it left unparsed, which begin at the start
// of a line: the value of the one complete "Origin:" line before the
// header's end. Empty when there is none, or more than one.
std::string_view raw_origin(std::string_view unparsed);

}  // namespace velmo::http::cors
