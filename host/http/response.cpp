#include "host/http/response.hpp"

#include <algorithm>
#include <cctype>

#include "host/http/ascii.hpp"

namespace velmo::http {
namespace {

// RFC 8187 attr-char: what may stand unescaped in filename*.
bool is_attr_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The header value for a download: a plain ASCII filename for old clients and
// the exact UTF-8 name in filename*. Quotes, backslashes and control bytes
// never reach the plain one, so the header cannot be broken out of.
std::string attachment_disposition(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string plain;
  std::string extended;
  for (unsigned char c : name) {
    plain.push_back(c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? static_cast<char>(c) : '_');
    if (is_attr_char(c)) {
      extended.push_back(static_cast<char>(c));
    } else {
      extended.push_back('%');
      extended.push_back(kHex[c >> 4]);
      extended.push_back(kHex[c & 0x0F]);
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + extended;
}

}  // namespace

std::string* Response::find_header(std::string_view name) {
  const auto found = std::find_if(headers.begin(), headers.end(),
                                  [&](const auto& header) { return iequals(header.first, name); });
  return found == headers.end() ? nullptr : &found->second;
}

void Response::set_header(std::string name, std::string value) {
  if (std::string* existing = find_header(name)) {
    *existing = std::move(value);
  } else {
    headers.emplace_back(std::move(name), std::move(value));
  }
}

Response json_response(const Json& body, int status) {
  Response response;
  response.status = status;
  // Text from users may hold broken UTF-8; it is sent with U+FFFD in its place
  // rather than turning the whole answer into an error.
  response.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  response.headers.emplace_back("Content-Type", "application/json");
  return response;
}

Response text_response(std::string body, std::string content_type, int status) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers.emplace_back("Content-Type", std::move(content_type));
  return response;
}

Response file_response(std::string path, std::string content_type,
                       std::optional<std::string> download_name) {
  Response response;
  response.file_path = std::move(path);
  response.headers.emplace_back("Content-Type", std::move(content_type));
  if (download_name) {
    response.headers.emplace_back("Content-Disposition", attachment_disposition(*download_name));
  }
  return response;
}

Response streaming_response(std::function<std::optional<std::string>()> source,
                            std::string content_type) {
  Response response;
  response.stream = std::move(source);
  response.headers.emplace_back("Content-Type", std::move(content_type));
  return response;
}

Response redirect_response(std::string location, int status) {
  Response response;
  response.status = status;
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

}  // namespace velmo::http
