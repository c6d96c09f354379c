// A small blocking HTTP client for tests (libcurl), speaking to real sockets.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmo::testing {

struct HttpResult {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lower_name) const;  // empty when absent
};

struct FormPart {
  std::string name;
  std::string value;     // field text, or file content
  std::string filename;  // non-empty: a file part
  std::string content_type;
};

// `url` is absolute. `headers` are "Name: value" lines. Throws std::runtime_error
// when no answer could be had.
HttpResult http_request(const std::string& method, const std::string& url,
                        const std::string& body = {}, const std::vector<std::string>& headers = {});
HttpResult http_multipart(const std::string& url, const std::vector<FormPart>& parts,
                          const std::vector<std::string>& headers = {});

}  // namespace velmo::testing
