// What a route handler answers: JSON, plain bytes, a file, a stream pulled
// piece by piece, or a redirect.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"

namespace velmo::http {

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is sent from this file (and `body` is ignored).
  std::optional<std::string> file_path;
  // When set, the body is pulled from this source until it gives nullopt, and
  // sent chunked. Called on the connection's thread; may block briefly.
  std::function<std::optional<std::string>()> stream;

  void set_header(std::string name, std::string value);
};

Response json_response(const Json& body, int status = 200);
Response text_response(std::string body, std::string content_type, int status = 200);
Response file_response(std::string path, std::string content_type,
                       std::optional<std::string> download_name = std::nullopt);
Response streaming_response(std::function<std::optional<std::string>()> source,
                            std::string content_type);
Response redirect_response(std::string location, int status = 307);

}  // namespace velmo::http
