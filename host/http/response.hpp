// What a route handler answers: JSON, plain bytes, a file, a stream pulled
// piece by piece, or a redirect. The server frames the body itself: headers
// named Content-Length, Transfer-Encoding or Connection are not sent, and a
// header whose name or value could split the answer (CR, LF, NUL) turns the
// answer into a logged 500.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/json.hpp"

namespace velmo::http {

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is sent from this file (and `body` is ignored). A file
  // that cannot be opened at sending time is answered as a logged 500.
  std::optional<std::string> file_path;
  // When set, the body is pulled from this source until it gives nullopt, and
  // sent chunked. Called on the connection's thread, after the headers are
  // sent; may block briefly. If it throws, the error is logged and the
  // connection is closed without the final chunk, so the client sees a broken
  // answer rather than a short one.
  std::function<std::optional<std::string>()> stream;

  // The value of the header of that name (case-insensitive), or nullptr.
  std::string* find_header(std::string_view name);
  // Replaces the header of that name (case-insensitive), or adds it.
  void set_header(std::string name, std::string value);
};

// Content-Type application/json. Invalid UTF-8 in strings becomes U+FFFD.
Response json_response(const Json& body, int status = 200);
Response text_response(std::string body, std::string content_type, int status = 200);
// With `download_name`, Content-Disposition: attachment with an ASCII filename
// and the exact UTF-8 name as RFC 8187 filename*.
Response file_response(std::string path, std::string content_type,
                       std::optional<std::string> download_name = std::nullopt);
Response streaming_response(std::function<std::optional<std::string>()> source,
                            std::string content_type);
Response redirect_response(std::string location, int status = 307);

}  // namespace velmo::http
