#include "host/http/cors.hpp"

#include <algorithm>
#include <string_view>

namespace velmo::http::cors {
namespace {

// A preflight is answered from the browser's cache for this long.
constexpr std::string_view kPreflightMaxAgeSeconds = "600";

bool listed(std::string_view origin, const std::vector<std::string>& origins) {
  return !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// Header names separated by commas and blanks, as a browser asks for them;
// anything else is not repeated back.
bool is_header_list(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == ',' || c == ' ';
  });
}

void allow_origin(std::string_view origin, Response& response) {
  response.set_header("Access-Control-Allow-Origin", std::string(origin));
  response.set_header("Access-Control-Allow-Credentials", "true");
}

}  // namespace

std::optional<Response> preflight(const Request& request, const std::vector<std::string>& origins) {
  const std::string_view origin = request.header("Origin");
  if (request.method() != "OPTIONS" || request.header("Access-Control-Request-Method").empty() ||
      !listed(origin, origins)) {
    return std::nullopt;
  }
  Response answer;
  answer.status = 204;
  allow_origin(origin, answer);
  answer.set_header("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE");
  const std::string_view asked = request.header("Access-Control-Request-Headers");
  if (!asked.empty() && is_header_list(asked)) {
    answer.set_header("Access-Control-Allow-Headers", std::string(asked));
  }
  answer.set_header("Access-Control-Max-Age", std::string(kPreflightMaxAgeSeconds));
  answer.set_header("Vary",
                    "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  return answer;
}

void allow(const Request& request, Response& response, const std::vector<std::string>& origins) {
  if (origins.empty()) return;
  // Caches must not hand one origin's answer to another.
  if (std::string* vary = response.find_header("Vary")) {
    if (vary->find("Origin") == std::string::npos) *vary += ", Origin";
  } else {
    response.set_header("Vary", "Origin");
  }
  const std::string_view origin = request.header("Origin");
  if (listed(origin, origins)) allow_origin(origin, response);
}

}  // namespace velmo::http::cors
