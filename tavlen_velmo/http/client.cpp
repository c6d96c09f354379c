#include "tavlen_velmo/http/client.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>

#include "host/errors.hpp"

namespace tavlen_velmo::http {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// libcurl sets itself up once per process, before any handle exists; doing it
// implicitly from several threads at once is not safe on every build.
CurlHandle new_handle() {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  CurlHandle curl(global == CURLE_OK ? curl_easy_init() : nullptr);
  if (!curl) throw velmo::HttpTransportError("cannot start an HTTP exchange");
  return curl;
}

size_t collect_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Every status line starts a new answer (after a 100 Continue or a followed
// redirect): only the headers of the last one are kept.
size_t collect_header(char* data, size_t size, size_t count, void* target) {
  auto& headers = *static_cast<Pairs*>(target);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = trim(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
  }
  return size * count;
}

bool has_header(const Pairs& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return iequals(header.first, name); });
}

HeaderList header_list(const Request& request, bool with_body) {
  HeaderList list;
  const auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw velmo::HttpTransportError("cannot build the request headers");
    list.release();
    list.reset(grown);
  };
  for (const auto& [name, value] : request.headers) {
    // "Name:" would drop the header; "Name;" sends it with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (with_body && !has_header(request.headers, "Content-Type")) {
    const std::string type =
        request.form ? "application/x-www-form-urlencoded" : request.content_type;
    if (!type.empty()) append("Content-Type: " + type);
  }
  // Answers come in one round trip: no waiting for a 100 Continue.
  if (!has_header(request.headers, "Expect")) append("Expect:");
  return list;
}

std::string full_url(const Request& request) {
  if (request.query.empty()) return request.url;
  const char joiner = request.url.find('?') == std::string::npos ? '?' : '&';
  return request.url + joiner + urlencode(request.query);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

bool Response::is_success() const { return status >= 200 && status < 300; }

void Response::raise_for_status() const {
  if (is_success()) return;
  throw velmo::HttpStatusError("HTTP status " + std::to_string(status), status, headers, body);
}

velmo::Json Response::json() const {
  try {
    return velmo::Json::parse(body);
  } catch (const velmo::Json::parse_error& e) {
    // The parser's own text quotes the body, which may hold secrets.
    throw velmo::InvalidValueError("the answer is not valid JSON (error at byte " +
                                   std::to_string(e.byte) + ")");
  }
}

Response send(const Request& request) {
  if (!starts_with_nocase(request.url, "http://") && !starts_with_nocase(request.url, "https://"))
    throw velmo::HttpTransportError("only http and https addresses can be requested");

  CurlHandle curl = new_handle();
  CURL* handle = curl.get();
  const std::string url = full_url(request);
  const std::optional<std::string> body =
      request.form ? std::optional<std::string>(urlencode(*request.form)) : request.body;
  const HeaderList headers = header_list(request, body.has_value());
  Response response;
  char error[CURL_ERROR_SIZE] = {};
  const long timeout_ms = static_cast<long>(std::max<long long>(1, request.timeout.count()));

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

  // A body would turn a plain GET into a POST: a GET with a body names its
  // method instead.
  if (request.method == "GET" && !body) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->c_str());
  }
  if (request.basic_auth) {
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(handle, CURLOPT_USERNAME, request.basic_auth->username.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
  }

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK)
    throw velmo::HttpTransportError(error[0] != '\0' ? trim(error) : curl_easy_strerror(code));
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string quote_plus(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 && byte < 0x80) {
      out += c;
    } else if (c == '_' || c == '.' || c == '-' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string urlencode(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += quote_plus(name);
    out += '=';
    out += quote_plus(value);
  }
  return out;
}

}  // namespace tavlen_velmo::http
